import { chromium } from '@playwright/test';
const base = process.argv[2];
const out = process.argv[3] ?? '/tmp/uimock/shots';
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
for (const [w, h] of [[1280, 800], [390, 844]]) {
  const page = await browser.newPage({ viewport: { width: w, height: h } });
  page.on('pageerror', (e) => console.log('PAGEERROR', e.message));
  page.on('console', (m) => m.type() === 'error' && console.log('CONSOLE', m.text()));
  await page.goto(base + '/events');
  await page.waitForURL('**/login');
  await page.screenshot({ path: `${out}/login-${w}.png` });
  await page.fill('input[name=email]', 'owner@example.com');
  await page.fill('input[name=password]', 'secret');
  await page.click('button[type=submit]');
  await page.waitForURL(/onboarding|events|cameras/);
  console.log('after login', page.url());
  if (page.url().includes('onboarding')) {
    await page.screenshot({ path: `${out}/onboarding-${w}.png` });
    await page.fill('input[name=hubName]', 'My hub');
    await page.click('button[type=submit]');
    await page.waitForURL('**/cameras');
  }
  for (const p of ['/cameras', '/live', '/groups', '/events', '/settings', `/cameras/configure?channelId=00000000-0000-4000-8000-000000000100`]) {
    await page.goto(base + p);
    await page.waitForTimeout(1200);
    const name = p.replace(/[/?=]/g, '_');
    await page.screenshot({ path: `${out}/${name}-${w}.png`, fullPage: true });
    console.log(p, '->', page.url());
  }
  await page.close();
}
await browser.close();

// Pictures of every page at a desktop and a phone size, kept with the test
// output for a person to look at.
import { test, expect, hubForFile, useSession } from './support/fixtures';
import { join } from 'node:path';

const f = hubForFile({ needs: ['GET /cameras/account', 'GET /groups', 'GET /results/paged'] });

for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
  test(`every page at ${size.width} x ${size.height}`, async ({ page }, info) => {
    await page.setViewportSize(size);
    const dir = join(info.config.projects[0].outputDir, 'screenshots');
    await page.goto(`${f.hub.base}/login`);
    await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
    await page.screenshot({ path: join(dir, `login-${size.width}.png`) });

    await useSession(page, f.api.token, f.user);
    const cams = await f.api.call<any[]>('GET', '/cameras/account');
    const pages: [string, string][] = [
      ['live', '/live'],
      ['groups', '/groups'],
      ['cameras', '/cameras'],
      ['camera-settings', `/cameras/configure?channelId=${cams[0].channelId}`],
      ['events', '/events'],
      ['settings', '/settings'],
    ];
    for (const [name, path] of pages) {
      await page.goto(`${f.hub.base}${path}`);
      await expect(page.locator('.page h1')).toBeVisible();
      await expect(page.locator('.page > .spinner, .panel > .spinner')).toHaveCount(0);
      await page.screenshot({ path: join(dir, `${name}-${size.width}.png`) });
    }
  });
}

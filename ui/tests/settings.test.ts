import { test, expect, hubForFile } from './support/fixtures';
import { sharedCloud, cloudCall, sqlite } from './support/stack';

const f = hubForFile({
  session: true,
  needs: ['GET /config/event-recording', 'PUT /config/event-recording', 'POST /config/check-update', 'GET /config/update-status', 'GET /config/build-info'],
});

test('the time format and the automatic updates switch are stored by the hub', async ({ page }) => {
  await page.goto(`${f.hub.base}/settings`);
  await page.getByRole('tab', { name: 'System' }).click();
  await page.locator('select[name=timeFormat]').selectOption('12h');
  await page.getByTestId('auto-update').uncheck({ force: true });
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/v1/config/') && r.request().method() === 'PUT');
  await page.getByRole('button', { name: 'Save' }).first().click();
  expect((await saved).status()).toBe(200);

  const config = await f.api.call('GET', '/config/');
  expect(config.timeFormat).toBe('12h');
  expect(config.autoUpdateEnabled).toBe(false);
  expect(sqlite(f.hub.db, 'SELECT time_format, auto_update_enabled FROM configs;')).toBe('12h|0');
});

test('the event storage panel says how many clips wait to be made and how late the oldest is', async ({ page }) => {
  await page.goto(`${f.hub.base}/settings`);
  await page.getByRole('tab', { name: 'System' }).click();
  await expect(page.getByTestId('clip-renders')).toHaveText('No clip waits to be made.');
  // A hub whose renders fall behind (the backlog itself is the render pool's,
  // tested there): what it answers is what the page says.
  await page.route('**/api/v1/system/renders', (route) =>
    route.fulfill({ json: { waiting: 3, rendering: 2, oldestLateSeconds: 750, waitingBytes: 325058560, budgetBytes: 4294967296, givenUp: 1 } }),
  );
  await page.reload();
  await page.getByRole('tab', { name: 'System' }).click();
  await expect(page.getByTestId('clip-renders')).toHaveText(
    '3 clips wait to be made; the oldest ended 12 min ago. Their recordings take 310 MB of the 4.0 GB kept for clips that wait. ' +
      '1 clip was given up since the hub started (the hub’s log names it).',
  );
});

test('saving the event recording settings restarts the recording services', async ({ page }) => {
  await page.goto(`${f.hub.base}/settings`);
  await page.getByRole('tab', { name: 'Debug' }).click();
  const section = page.getByTestId('event-recording-settings');
  const pre = section.getByLabel('Before the event (s)');
  await pre.fill('7');
  const saved = page.waitForResponse((r) => r.url().endsWith('/config/event-recording') && r.request().method() === 'PUT');
  await section.getByRole('button', { name: 'Save' }).click();
  expect((await saved).status()).toBe(200);
  await expect(section.getByText('Event recording configuration updated successfully')).toBeVisible();
  expect((await f.api.call('GET', '/config/event-recording')).preBufferDurationSeconds).toBe(7);
  await expect.poll(() => f.hub.log().includes('Triggering service restart for event recording config changes'), { timeout: 15_000 }).toBe(true);
});

test('an update check made elsewhere reaches the open settings page through the push socket', async ({ page }) => {
  const config = await f.api.call('GET', '/config/');
  await cloudCall(sharedCloud(), 'POST', '/updates/releases', { channel: config.updateChannel, version: '99.1.0', size: 1024 });
  await page.goto(`${f.hub.base}/settings`);
  await page.getByRole('tab', { name: 'System' }).click();
  const status = page.getByTestId('update-status-value');
  await expect(status).not.toHaveAttribute('data-status', 'available');
  // The page asks nothing: the hub's own check is pushed to it.
  let asked = false;
  page.on('request', (r) => r.url().includes('/config/check-update') && (asked = true));
  await f.api.call('POST', '/config/check-update');
  await expect(status).toHaveAttribute('data-status', 'available');
  await expect(status).toHaveText('Update available');
  await expect(page.getByTestId('update-status')).toContainText('99.1.0');
  expect(asked).toBe(false);
});

test('the second translation is fetched only when the user switches to it', async ({ page }) => {
  const chunks: string[] = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/assets\/(en|sr)-[^/]+\.js$/);
    if (m) chunks.push(m[1]);
  });
  await page.goto(`${f.hub.base}/settings`);
  await page.getByRole('tab', { name: 'Look and feel' }).click();
  expect(chunks).toEqual(['en']);
  await page.locator('select[name=language]').selectOption('sr');
  await expect(page.getByRole('heading', { name: 'Sistemska podešavanja' })).toBeVisible();
  expect(chunks).toEqual(['en', 'sr']);
  expect(await page.evaluate(() => localStorage.getItem('language'))).toBe('"sr"');
  await page.locator('select[name=language]').selectOption('en');
});

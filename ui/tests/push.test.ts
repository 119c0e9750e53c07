// The page's side of the push socket, with the hub's end of "/ws" played by the test.
import { test, expect, hubForFile, openWithSocket } from './support/fixtures';

const f = hubForFile({ session: true, needs: ['GET /config/update-status'] });

test('an unknown action changes nothing; "refresh" reloads the page', async ({ page }) => {
  const socket = await openWithSocket(page, `${f.hub.base}/settings`);
  const ws = await socket();
  await page.evaluate(() => ((window as any).__marker = 1));
  ws.send(JSON.stringify({ action: 'somethingNew', data: { x: 1 } }));
  ws.send(JSON.stringify({ action: 'sync' }));
  await expect(page.getByRole('heading', { name: 'System settings' })).toBeVisible();
  expect(await page.evaluate(() => (window as any).__marker)).toBe(1);
  await expect(page).toHaveURL(/\/settings$/);

  const reloaded = page.waitForEvent('load');
  ws.send(JSON.stringify({ action: 'refresh' }));
  await reloaded;
  expect(await page.evaluate(() => (window as any).__marker)).toBeUndefined();
});

test('an update status is shown as it is pushed, and "logout" leads to the sign-in page', async ({ page }) => {
  const socket = await openWithSocket(page, `${f.hub.base}/settings`);
  const read = page.waitForResponse((r) => r.url().endsWith('/config/update-status'));
  await page.getByRole('tab', { name: 'System' }).click();
  await read;
  const ws = await socket();
  ws.send(JSON.stringify({ action: 'updateStatus', data: { status: 'downloading', currentVersion: '0.1.0', newVersion: '9.9.9', progress: 42 } }));
  await expect(page.getByTestId('update-status-value')).toHaveAttribute('data-status', 'downloading');
  await expect(page.getByTestId('update-status')).toContainText('42 %');
  ws.send(JSON.stringify({ action: 'logout' }));
  await expect(page).toHaveURL(/\/login$/);
});

test('a frame that holds several notices is read notice by notice', async ({ page }) => {
  const unreadable: string[] = [];
  page.on('console', (m) => m.text().includes('unreadable') && unreadable.push(m.text()));
  const socket = await openWithSocket(page, `${f.hub.base}/settings`);
  const read = page.waitForResponse((r) => r.url().endsWith('/config/update-status'));
  await page.getByRole('tab', { name: 'System' }).click();
  await read;
  const ws = await socket();
  // The hub sends what queued up while a page was being written to in one
  // frame, the notices separated by "\n".
  const status = (progress: number) => ({ action: 'updateStatus', data: { status: 'downloading', currentVersion: '0.1.0', newVersion: '9.9.9', progress } });
  ws.send([status(42), { action: 'sync' }, status(57)].map((n) => JSON.stringify(n)).join('\n'));
  await expect(page.getByTestId('update-status')).toContainText('57 %');
  ws.send([JSON.stringify(status(58)), JSON.stringify({ action: 'logout' })].join('\n'));
  await expect(page).toHaveURL(/\/login$/);
  expect(unreadable).toEqual([]);
});

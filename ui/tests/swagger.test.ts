import { test, expect, hubForFile } from './support/fixtures';

const f = hubForFile({ cameras: false, ready: false });

test('the API page shows one block per documented operation and runs a call', async ({ page }) => {
  const doc = await (await fetch(`${f.hub.base}/swagger/doc.json`)).json();
  const methods = ['get', 'put', 'post', 'delete', 'patch'];
  const operations = Object.values(doc.paths as Record<string, Record<string, unknown>>).reduce(
    (n, ops) => n + Object.keys(ops).filter((m) => methods.includes(m)).length,
    0,
  );
  expect(operations).toBeGreaterThan(0);

  for (const entry of ['/swagger', '/swagger/']) {
    await page.goto(`${f.hub.base}${entry}`);
    await expect(page).toHaveURL(/\/swagger\/index\.html$/);
  }
  await expect(page.locator('.opblock')).toHaveCount(operations, { timeout: 30_000 });

  const health = page.locator('.opblock-get', { has: page.locator('[data-path="/health"]') });
  await health.locator('.opblock-summary').click();
  await health.getByRole('button', { name: 'Try it out' }).click();
  await health.getByRole('button', { name: 'Execute' }).click();
  await expect(health.locator('.live-responses-table tbody .response-col_status').first()).toHaveText('200');
});

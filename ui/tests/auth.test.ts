import { test, expect, hubForFile, signIn } from './support/fixtures';
import { HubAPI, USER } from './support/stack';

const f = hubForFile({ ready: false, needs: ['POST /auth/login', 'GET /users/profile', 'GET /config/', 'POST /hubs', 'GET /cameras/account'] });

test('a page asked for without a user leads to the sign-in page', async ({ page }) => {
  await page.goto(`${f.hub.base}/events`);
  await expect(page).toHaveURL(/\/login$/);
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
});

// The loopback cloud of this hub ("--env local") has no web application to
// make an account in: the page offers none there, and one that answers
// elsewhere is linked.
test('an account is offered only where a cloud web application answers', async ({ page }) => {
  await page.goto(`${f.hub.base}/login`);
  await expect(page.getByRole('button', { name: 'Forgot password?' })).toBeVisible();
  const health = await (await page.request.get(`${f.hub.base}/api/v1/health`)).json();
  expect(health.platformWebURL).toBe('');
  await expect(page.getByRole('link', { name: 'Create an account' })).toHaveCount(0);

  await page.route('**/api/v1/health', (route) => route.fulfill({ json: { ...health, platformWebURL: 'https://web.example/' } }));
  await page.reload();
  await expect(page.getByRole('link', { name: 'Create an account' })).toHaveAttribute('href', 'https://web.example/signup');
});

test('a wrong password is told as such', async ({ page }) => {
  await signIn(page, f.hub.base, USER.email, 'not-the-password');
  await expect(page.getByRole('alert')).toHaveText('Invalid email or password');
  await expect(page).toHaveURL(/\/login$/);
});

test('the first sign-in names the hub, then shows the cameras', async ({ page }) => {
  await signIn(page, f.hub.base, USER.email, USER.password);
  await expect(page).toHaveURL(/\/onboarding/);

  const sent: string[] = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/hubs')) sent.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  await page.locator('input[name=hubName]').fill(' x ');
  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page.getByRole('alert')).toContainText('at least 2 characters');
  expect(sent).toEqual([]);

  const created = page.waitForRequest((r) => r.url().endsWith('/api/v1/hubs') && r.method() === 'POST');
  await page.locator('input[name=hubName]').fill('  Home hub  ');
  await page.getByRole('button', { name: 'Continue' }).click();
  expect((await created).postDataJSON()).toEqual({ name: 'Home hub' });
  await expect(page).toHaveURL(/\/cameras$/, { timeout: 20_000 });
  await expect(page.getByRole('heading', { name: 'This hub' })).toBeVisible();

  // Settled: signing in again goes straight to the cameras; the asked-for page is kept.
  await page.evaluate(() => localStorage.clear());
  await page.goto(`${f.hub.base}/events`);
  await expect(page).toHaveURL(/\/login$/);
  await page.locator('input[name=email]').fill(USER.email);
  await page.locator('input[name=password]').fill(USER.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(/\/events$/);
});

test('a sign-in elsewhere ends this page\'s session, and the sign-in page says so', async ({ page }) => {
  await signIn(page, f.hub.base, USER.email, USER.password);
  await expect(page).toHaveURL(/\/cameras$/);
  // The hub keeps one session: another sign-in's (a token of its own: two
  // sign-ins within one second get the same token).
  const mine = await page.evaluate(() => JSON.parse(localStorage.getItem('access_token') ?? '""'));
  const other = new HubAPI(f.hub.base);
  await expect.poll(async () => (await other.login()) !== mine, { timeout: 30_000 }).toBe(true);
  await page.getByRole('link', { name: 'Events' }).click();
  await expect(page).toHaveURL(/\/login$/);
  await expect(page.getByRole('status')).toContainText('this account signed in on another page or device');
  // Signing out by hand says nothing of the kind.
  await signIn(page, f.hub.base, USER.email, USER.password);
  await expect(page).toHaveURL(/\/cameras$/);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page).toHaveURL(/\/login$/);
  await expect(page.getByText('signed in on another page')).toHaveCount(0);
});

// Every scenario fails on a page exception or on a request to anything but
// this machine's loopback.
import { test as base, expect, type Page } from '@playwright/test';

const loopback = new Set(['127.0.0.1', 'localhost', '[::1]']);

export const test = base.extend<{ guard: void }>({
  guard: [
    async ({ page }, use) => {
      const problems: string[] = [];
      page.on('pageerror', (err) => problems.push(`page exception: ${err.message}`));
      page.on('request', (req) => {
        const url = new URL(req.url());
        if (url.protocol === 'data:' || url.protocol === 'blob:') return;
        if (!loopback.has(url.hostname)) problems.push(`request outside the machine: ${req.url()}`);
      });
      await use();
      expect(problems, 'page exceptions and outside requests').toEqual([]);
    },
    { auto: true },
  ],
});

export { expect };

export async function signIn(page: Page, base: string, email: string, password: string) {
  await page.goto(`${base}/login`);
  await page.locator('input[name=email]').fill(email);
  await page.locator('input[name=password]').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// A browser session for a user already signed in through the API (one
// session token is valid at a time, so the page and the test share it).
export async function useSession(page: Page, token: string, user: unknown) {
  await page.addInitScript(
    ([t, u]) => {
      if (!localStorage.getItem('access_token')) {
        localStorage.setItem('access_token', JSON.stringify(t));
        localStorage.setItem('user', JSON.stringify(u));
      }
    },
    [token, user] as const,
  );
}

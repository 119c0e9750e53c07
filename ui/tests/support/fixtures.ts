// Every scenario fails on a page exception or on a request to anything but
// this machine's loopback.
import { test as base, expect, type Page, type WebSocketRoute } from '@playwright/test';
import { NoLocalAPI, readyHub, sharedCameras, startHub, type Hub, type HubAPI } from './stack';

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

// Opens `url` with the hub's end of the push socket ("/ws") played by the
// test: the page hears of a change only when the test sends the notice.
export async function openWithSocket(page: Page, url: string): Promise<() => Promise<WebSocketRoute>> {
  let resolve: (ws: WebSocketRoute) => void;
  let connected = new Promise<WebSocketRoute>((r) => (resolve = r));
  await page.routeWebSocket('**/ws', (ws) => {
    resolve(ws);
    connected = Promise.resolve(ws);
  });
  await page.goto(url);
  return () => connected;
}

export interface FileHub {
  hub: Hub;
  api: HubAPI;
  user: unknown;
}

// The operations the daemon documents ("GET /config/"), read from its API document.
async function documentedOperations(base: string): Promise<Set<string>> {
  const res = await fetch(`${base}/swagger/doc.json`);
  if (!res.ok) throw new Error(`GET /swagger/doc.json: ${res.status}`);
  const doc = await res.json();
  const ops = new Set<string>();
  for (const [path, methods] of Object.entries(doc.paths as Record<string, Record<string, unknown>>)) {
    for (const m of Object.keys(methods)) ops.add(`${m.toUpperCase()} ${path}`);
  }
  return ops;
}

// Routes every file needs to sign in and finish the first use.
const signInRoutes = ['POST /auth/login', 'GET /users/profile', 'GET /config/', 'PUT /config/'];

// One daemon for the tests of a file: a store seeded with the shared
// cameras (unless `cameras` is false), signed in and past first use (unless
// `ready` is false); with `session`, every page starts signed in. The file is
// skipped, saying which, while the daemon lacks a route in `needs`.
export function hubForFile(
  opts: { cameras?: boolean; ready?: boolean; session?: boolean; needs?: string[]; before?: (f: FileHub) => Promise<void> } = {},
): FileHub {
  const f = {} as FileHub;
  test.beforeAll(async () => {
    try {
      f.hub = await startHub(opts.cameras === false ? [] : sharedCameras());
    } catch (err) {
      test.skip(err instanceof NoLocalAPI, 'this brisol has no local API');
      throw err;
    }
    const ops = await documentedOperations(f.hub.base);
    const missing = [...(opts.ready === false ? [] : signInRoutes), ...(opts.needs ?? [])].filter((op) => !ops.has(op));
    test.skip(missing.length > 0, `the daemon has no ${missing.join(', ')} yet`);
    if (opts.ready !== false) Object.assign(f, await readyHub(f.hub));
    if (opts.before) await opts.before(f);
  });
  test.afterAll(async () => {
    await f.hub?.stop();
  });
  if (opts.session) {
    test.beforeEach(async ({ page }) => {
      await useSession(page, f.api.token, f.user);
    });
  }
  return f;
}

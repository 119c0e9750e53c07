import { defineConfig } from '@playwright/test';

// Run from CTest (ctest -R ui): the peers and the daemon are started by the
// tests themselves, inside a loopback-only network namespace.
const out = process.env.BRISOL_UI_TEST_OUTPUT ?? 'test-results';

export default defineConfig({
  testDir: 'tests',
  globalSetup: './tests/global-setup.ts',
  outputDir: out,
  timeout: 120_000,
  expect: { timeout: 15_000 },
  workers: 1,
  fullyParallel: false,
  retries: 0,
  reporter: [['list']],
  use: {
    headless: true,
    // A failed test keeps its trace: every action with the page's DOM as it
    // stood. Without the screencast of every frame, which kept the browser's
    // compositor drawing (and encoding) for each test that passed as well.
    trace: { mode: 'retain-on-failure', screenshots: false, snapshots: true, sources: true },
    screenshot: 'only-on-failure',
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      // Debian's chromium; Playwright's own browser download is not used.
      executablePath: process.env.BRISOL_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
      ],
    },
  },
});

import { defineConfig } from '@playwright/test';
import base from './playwright.config';

// The web interface's figures (ui/bench): run with ui/bench/run.sh.
export default defineConfig({
  ...base,
  testDir: 'bench',
  testMatch: '*.bench.ts',
  globalSetup: undefined,
  timeout: 600_000,
  reporter: [['line']],
});

import { defineConfig } from '@playwright/test';
import base from './playwright.config';

// The offline run (ui/offline): scripts/run starts its own fake cloud on the
// "local" environment's ports, so it runs without the shared peers of the
// other browser tests, in a network namespace of its own (ctest -R ui.offline).
export default defineConfig({
  ...base,
  testDir: 'offline',
  globalSetup: undefined,
  outputDir: process.env.BRISOL_UI_TEST_OUTPUT ?? 'test-results-offline',
});

#!/usr/bin/env node
// A headless Chromium viewer of `hubdev live`: opens the harness's page,
// makes a receive-only offer through it (POST /whep), waits until frames
// decode and prints what the browser received, one JSON object a line:
//   {"event":"answered","candidates":N}
//   {"event":"stats","state":"connected","framesDecoded":N,"videoCodec":"video/H264","audioCodec":"audio/PCMU",...}
//   {"event":"stopped","status":200}        (with --stop: DELETE of the session)
//
//   node tools/rtcpeer/chromium_viewer.mjs --page http://127.0.0.1:PORT/ [--frames 10] [--timeout 10] [--stop]
//
// Debian's chromium runs through executablePath (Playwright downloads no
// browser); every network feature that would leave the machine is off.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

function parseArgs(argv) {
  const out = { page: '', frames: 10, timeout: 10, stop: false, executable: '/usr/bin/chromium' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--page') out.page = argv[++i];
    else if (a === '--frames') out.frames = Number(argv[++i]);
    else if (a === '--timeout') out.timeout = Number(argv[++i]);
    else if (a === '--stop') out.stop = true;
    else if (a === '--executable') out.executable = argv[++i];
    else throw new Error(`unknown argument ${a}`);
  }
  if (!out.page) throw new Error('--page is required');
  return out;
}

const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const profile = mkdtempSync(join(tmpdir(), 'rtcpeer-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: args.executable,
      headless: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
        '--autoplay-policy=no-user-gesture-required',
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(args.page);
    const answered = await page.evaluate(() => window.brisolView());
    print({ event: 'answered', ...answered });
    const deadline = Date.now() + args.timeout * 1000;
    let stats = {};
    for (;;) {
      stats = await page.evaluate(() => window.brisolStats());
      if (stats.framesDecoded >= args.frames || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    print({ event: 'stats', ...stats });
    if (args.stop) {
      const status = await page.evaluate(() => window.brisolStop());
      print({ event: 'stopped', status });
    }
    process.exitCode = stats.framesDecoded >= args.frames ? 0 : 1;
  } finally {
    if (context) await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  print({ event: 'error', message: String(err && err.message ? err.message : err) });
  process.exitCode = 2;
});

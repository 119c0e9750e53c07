#!/usr/bin/env node
// The browsers of the live view soak: one page that holds a view for the
// whole run, and `slots` pages opened and closed in turn (one every
// `period` seconds), each viewing for a while before it closes. Pages
// alternate between the hubs given. Prints one JSON line per page that
// ended ({"page":N,"decoded":true}) and {"event":"done"} at the end.
//
//   node tools/rtcbench/soak.mjs --held URL --pages URL,URL --channel ID --minutes 20 [--slots 16] [--period 5]
import { launch, parseOptions } from '../rtcpeer/browser.mjs';

const parseArgs = (argv) => parseOptions(argv, { held: '', pages: '', channel: '', minutes: 20, slots: 16, period: 5 });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

async function open(context, url, channel) {
  const page = await context.newPage();
  await page.goto(url);
  await page.evaluate((c) => window.brisolView(c, 'sd'), channel);
  return page;
}

async function decoded(page) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const s = await page.evaluate(() => window.brisolReceived());
    if (s.framesDecoded > 0) return true;
    await sleep(100);
  }
  return false;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const urls = args.pages.split(',');
  const browser = await launch();
  try {
    const held = await open(browser.context, args.held, args.channel);
    print({ page: 'held', decoded: await decoded(held) });
    const slots = new Array(args.slots).fill(null);
    const end = Date.now() + args.minutes * 60000;
    for (let n = 0; Date.now() < end; n++) {
      const i = n % args.slots;
      if (slots[i]) {
        const ok = await decoded(slots[i]);
        await slots[i].evaluate(() => window.brisolStop()).catch(() => {});
        await slots[i].close();
        print({ page: n - args.slots, decoded: ok });
      }
      slots[i] = await open(browser.context, urls[n % urls.length], args.channel).catch((e) => {
        print({ page: n, error: String(e.message || e) });
        return null;
      });
      await sleep(args.period * 1000);
    }
    for (const p of slots) {
      if (!p) continue;
      await p.evaluate(() => window.brisolStop()).catch(() => {});
      await p.close();
    }
    print({ page: 'held', decoded: await decoded(held) });
    await held.evaluate(() => window.brisolStop()).catch(() => {});
    await held.close();
    print({ event: 'done' });
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  print({ error: String(e.message || e) });
  process.exitCode = 2;
}).finally(() => process.exit());

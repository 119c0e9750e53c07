#!/usr/bin/env node
// Time to first frame: Chromium pages that open a live view of one channel
// of `hubdev live-hub` at random moments, each printing one JSON line with
// the times (ms from its offer) at which it got the answer, connected ICE,
// connected DTLS, received its first video packet and decoded its first
// frame, and the jitter-buffer delay 5 s after connecting.
//
// With --whep URL instead of --page and --channel, each page is a viewer of
// this script's own (one video and one audio transceiver, a receive-only
// offer posted to URL once gathering is complete, as the hub's page does),
// served at URL's origin: any WHEP server, the hub's and the reference's
// alike, is timed by the same page.
//
//   node tools/rtcbench/ttff.mjs --page http://127.0.0.1:PORT/ --channel ID [--sessions 20] [--window 40]
//   node tools/rtcbench/ttff.mjs --whep http://127.0.0.1:PORT/whep [--sessions 1] [--window 0] [--settle 0]
import { launch, parseOptions } from '../rtcpeer/browser.mjs';

function parseArgs(argv) {
  const out = parseOptions(argv, { page: '', channel: '', whep: '', quality: 'hd', sessions: 20, window: 40, settle: 5 });
  if (!out.whep && (!out.page || !out.channel)) throw new Error('--page and --channel, or --whep, are required');
  return out;
}

const whepPage = `<!doctype html><html><body><video id="video" autoplay muted playsinline></video><script>
window.brisolView = async function (url) {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const media = new MediaStream();
  pc.ontrack = (e) => { media.addTrack(e.track); document.getElementById('video').srcObject = media; };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 2000);
  });
  if (window.brisolTimes) window.brisolTimes.posted = performance.now();
  const r = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: pc.localDescription.sdp});
  if (r.status !== 201) throw new Error(url + ' answered ' + r.status);
  window.brisolSession = new URL(r.headers.get('Location'), url).href;
  await pc.setRemoteDescription({type: 'answer', sdp: await r.text()});
  window.brisolPC = pc;
};
window.brisolStop = async function () {
  await fetch(window.brisolSession, {method: 'DELETE'});
  window.brisolPC.close();
};
</script></body></html>`;

// Opens the live view: the hub's page and channel, or this script's WHEP
// viewer served at the server's origin.
async function open(page, args) {
  if (!args.whep) {
    await page.goto(args.page);
    await page.evaluate(({ channel, quality }) => window.brisolView(channel, quality),
                        { channel: args.channel, quality: args.quality });
    return;
  }
  const at = new URL('/rtcbench-viewer', args.whep).href;
  await page.route(at, (route) => route.fulfill({ contentType: 'text/html', body: whepPage }));
  await page.goto(at);
  await page.evaluate((url) => window.brisolView(url), args.whep);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function session(context, args) {
  const page = await context.newPage();
  try {
    await open(page, args);
    const deadline = Date.now() + 20000;
    let stats;
    for (;;) {
      stats = await page.evaluate(() => window.brisolReceived());
      if (stats.framesDecoded > 0 || Date.now() > deadline) break;
      await sleep(10);
    }
    const t = stats.times;
    if (stats.framesDecoded === 0) {
      // How far the session got tells a slow key frame from a failed connection.
      const reached = ['answer', 'ice', 'connected', 'firstPacket'].filter((k) => t[k] !== undefined);
      return { error: `no frame within 20 s (reached: ${reached.join(', ') || 'nothing'})` };
    }
    // The jitter buffer once the stream has run a while: the average over
    // the whole session, and over its last second alone (the delay the
    // pictures have now, whatever the first ones had).
    const now = await page.evaluate(() => performance.now());
    await sleep(Math.max(0, t.connected + (args.settle - 1) * 1000 - now));
    const before = await page.evaluate(() => window.brisolReceived());
    await sleep(1000);
    const later = await page.evaluate(() => window.brisolReceived());
    const emitted = later.jitterBufferEmitted - before.jitterBufferEmitted;
    const recent = emitted > 0 ? (later.jitterBufferSeconds - before.jitterBufferSeconds) / emitted : null;
    await page.evaluate(() => window.brisolStop()).catch(() => {});
    const from = (x) => (x === undefined ? null : x - t.offer);
    return {
      posted: from(t.posted), answer: from(t.answer), ice: from(t.ice), connected: from(t.connected), firstPacket: from(t.firstPacket),
      firstDecoded: from(t.firstDecoded), jitterBufferMs: later.jitterBufferDelay * 1000,
      jitterBufferLastSecondMs: recent === null ? null : recent * 1000, framesInLastSecond: emitted,
    };
  } finally {
    await page.close().catch(() => {});
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const browser = await launch();
  try {
    const starts = Array.from({ length: args.sessions }, () => Math.random() * args.window * 1000).sort((a, b) => a - b);
    const t0 = Date.now();
    await Promise.all(starts.map(async (at) => {
      await sleep(at - (Date.now() - t0));
      const r = await session(browser.context, args).catch((e) => ({ error: String(e.message || e) }));
      process.stdout.write(JSON.stringify(r) + '\n');
    }));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e.message || e) }) + '\n');
  process.exitCode = 2;
}).finally(() => process.exit());

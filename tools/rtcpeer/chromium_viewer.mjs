#!/usr/bin/env node
// A headless Chromium viewer of the hub, printing what happened as JSON
// objects, one a line:
//   {"event":"answered","candidates":N}
//   {"event":"stats","state":"connected","framesDecoded":N,"videoCodec":"video/H264","audioCodec":"audio/PCMU",...}
//   {"event":"stopped","status":200}        (with --stop: DELETE of the session)
//   {"event":"notice","notice":{"action":"sync"}}   (with --push)
//
// A local browser of a harness page (`hubdev live`, `hubdev live-hub`), which
// offers through the page (window.brisolView(channel, quality)):
//   node chromium_viewer.mjs --page http://127.0.0.1:PORT/ [--channel ID] [--quality sd]
//        [--frames 10] [--timeout 10] [--hold S] [--stop] [--push ACTION]
// A remote viewer through the signalling socket (the driver speaks it, the
// page makes the peer connection); run with `node --experimental-websocket`
// and NODE_EXTRA_CA_CERTS=<the cloud's CA file>:
//   node --experimental-websocket chromium_viewer.mjs --signal wss://HOST/api/hub/connect --token T
//        --peer-id ID --target HUB --channel CH [--ice-servers FILE] [--relay-only] [--frames 10] [--hold S]
// --push ACTION also opens the page's push socket (window.brisolPush()) and
// waits, within the time-out, for a notice with that action.
import { readFileSync } from 'node:fs';
import { launch, pageScript, parseOptions } from './browser.mjs';

function parseArgs(argv) {
  const out = parseOptions(argv, { page: '', channel: '', quality: '', frames: 10, timeout: 10, hold: 0, stop: false,
                                   push: '', signal: '', token: '', peerId: '', target: '', iceServers: '',
                                   relayOnly: false, executable: '/usr/bin/chromium' });
  if (!out.page && !out.signal) throw new Error('--page or --signal is required');
  return out;
}

const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The remote viewer's side of the signalling socket: registers, sends the
// page's offer and candidates, hands the hub's answer and candidates to the
// page.
async function signalView(page, args) {
  const ws = new WebSocket(args.signal, { headers: { Authorization: 'Bearer ' + args.token } });
  const send = (target, argument) => ws.send(JSON.stringify({ type: 1, target, arguments: [argument] }) + '\x1e');
  const opened = new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = (e) => reject(new Error(e.message)); });
  let answered = null;
  const gotAnswer = new Promise((resolve) => { answered = resolve; });
  ws.onmessage = async (m) => {
    for (const piece of String(m.data).split('\x1e')) {
      if (!piece.trim()) continue;
      const rec = JSON.parse(piece);
      if (rec.type !== 1) continue;
      const arg = (rec.arguments || [])[0];
      if (rec.target === 'exchangeSdp' && arg.sdp.type === 'answer') {
        await page.evaluate((sdp) => window.brisolPC.setRemoteDescription({ type: 'answer', sdp }), arg.sdp.sdp);
        answered(arg.sdp.sdp);
      } else if (rec.target === 'exchangeIceCandidate') {
        const c = arg.iceCandidate;
        await page.evaluate((c) => window.brisolPC.addIceCandidate(c).catch(() => {}),
                            { candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex ?? 0, sdpMid: c.sdpMid ?? undefined });
      }
    }
  };
  await opened;
  ws.send('{"protocol":"json","version":1}\x1e');
  send('registerClient', args.peerId);
  const ice = args.iceServers ? JSON.parse(readFileSync(args.iceServers, 'utf8')).iceServers : [];
  await page.exposeFunction('brisolSendCandidate', (c) => send('exchangeIceCandidate', {
    targetPeerId: args.target, channelId: args.channel, iceCandidate: c }));
  const offer = await page.evaluate(async ({ ice, relayOnly }) => {
    const pc = new RTCPeerConnection({ iceServers: ice, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const pending = [];
    let offered = false;
    window.brisolOffered = () => { offered = true; pending.splice(0).forEach((c) => window.brisolSendCandidate(c)); };
    pc.onicecandidate = (e) => {
      if (!e.candidate) return;
      const c = { candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex, sdpMid: e.candidate.sdpMid };
      if (offered) window.brisolSendCandidate(c); else pending.push(c);
    };
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.sdp;
  }, { ice, relayOnly: args.relayOnly });
  send('exchangeSdp', { targetPeerId: args.target, channelId: args.channel, sdp: { sdp: offer, type: 'offer' } });
  await page.evaluate(() => window.brisolOffered());
  const answer = await Promise.race([gotAnswer, sleep(args.timeout * 1000).then(() => null)]);
  if (answer === null) throw new Error('no answer from the hub');
  print({ event: 'answered', candidates: answer.split('\n').filter((l) => l.startsWith('a=candidate')).length });
  return ws;
}

// SIGTERM during a hold ends the hold (the viewer then leaves as asked);
// at any other time it ends the run, and Playwright's exit handler takes
// the browser with it.
let holding = false;
let released = false;
process.on('SIGTERM', () => {
  if (holding) released = true;
  else process.exit(143);
});

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const browser = await launch(args.executable, { handleSIGTERM: false });
  let ws = null;
  try {
    const page = browser.context.pages()[0] || (await browser.context.newPage());
    if (args.page) {
      await page.goto(args.page);
    } else {
      await page.setContent('<!doctype html><title>remote viewer</title>');
      await page.addScriptTag({ content: `(${pageScript})();` });
    }
    const deadline = Date.now() + args.timeout * 1000;
    if (args.push) {
      await page.evaluate(() => window.brisolPush());
      let notices = [];
      while (Date.now() < deadline) {
        notices = await page.evaluate(() => window.brisolNotices);
        if (notices.some((n) => n.action === args.push)) break;
        await sleep(50);
      }
      for (const n of notices) print({ event: 'notice', notice: n });
      if (!notices.some((n) => n.action === args.push)) process.exitCode = 1;
      if (!args.channel) return;
    }
    if (args.signal) {
      ws = await signalView(page, args);
    } else {
      const answered = await page.evaluate(({ channel, quality }) => window.brisolView(channel, quality),
                                           { channel: args.channel, quality: args.quality });
      print({ event: 'answered', ...answered });
    }
    let stats = {};
    for (;;) {
      stats = await page.evaluate(() => window.brisolReceived());
      if (stats.framesDecoded >= args.frames || Date.now() > deadline) break;
      await sleep(100);
    }
    if (args.hold > 0 && stats.framesDecoded >= args.frames) {
      print({ event: 'playing', framesDecoded: stats.framesDecoded });
      // Held while connected; a connection the hub ended ends the hold, and
      // SIGTERM ends it early so the viewer still leaves as asked (--stop).
      const until = Date.now() + args.hold * 1000;
      holding = true;
      while (Date.now() < until && !released) {
        await sleep(250);
        stats = await page.evaluate(() => window.brisolReceived());
        if (stats.state !== 'connected') {
          print({ event: 'ended', state: stats.state });
          break;
        }
      }
      holding = false;
    }
    delete stats.times;
    print({ event: 'stats', ...stats });
    if (args.stop) {
      const status = await page.evaluate(() => window.brisolStop());
      print({ event: 'stopped', status });
    }
    if (stats.framesDecoded < args.frames) process.exitCode = 1;
  } finally {
    await browser.close();
    if (ws) ws.close();
  }
}

main().catch((err) => {
  print({ event: 'error', message: String(err && err.message ? err.message : err) });
  process.exitCode = 2;
}).finally(() => process.exit());  // an open socket must not keep it running

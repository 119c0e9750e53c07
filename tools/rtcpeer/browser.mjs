// Headless Chromium for the WebRTC viewers and the live view benchmark:
// Debian's chromium through executablePath (Playwright downloads no
// browser), every network feature that would leave the machine off, and a
// script in every page that notes when its peer connection offered, got its
// answer, connected ICE and DTLS, and reads what it received.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// "--name value" pairs into a copy of `defaults`; numbers where the default
// is one, flags (no value) where it is a boolean.
export function parseOptions(argv, defaults) {
  const out = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!argv[i].startsWith('--') || !(key in out)) throw new Error(`unknown argument ${argv[i]}`);
    if (typeof out[key] === 'boolean') out[key] = true;
    else out[key] = typeof out[key] === 'number' ? Number(argv[++i]) : argv[++i];
  }
  return out;
}

// `options` go to Playwright's launch as they are (handleSIGTERM, say).
export async function launch(executable = '/usr/bin/chromium', options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'rtcpeer-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath: executable,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  await context.addInitScript(pageScript);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in every page before its own scripts (and in a page made with
// setContent, which no init script reaches, through addScriptTag).
export function pageScript() {
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    const times = { created: performance.now() };
    window.brisolTimes = times;
    window.brisolPC = pc;
    const offer = pc.createOffer.bind(pc);
    pc.createOffer = async (...a) => { times.offer ??= performance.now(); return offer(...a); };
    const remote = pc.setRemoteDescription.bind(pc);
    pc.setRemoteDescription = async (d) => { const r = await remote(d); times.answer ??= performance.now(); return r; };
    pc.addEventListener('iceconnectionstatechange', () => {
      if (pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed') times.ice ??= performance.now();
    });
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'connected') times.connected ??= performance.now();
    });
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;

  // What the viewer received so far; notes the first video packet and the
  // first decoded frame.
  window.brisolReceived = async function () {
    const pc = window.brisolPC;
    const times = window.brisolTimes || {};
    const out = { state: pc ? pc.connectionState : 'none', framesDecoded: 0, framesReceived: 0, videoPackets: 0,
                  audioPackets: 0, videoCodec: '', audioCodec: '', localCandidateType: '', jitterBufferDelay: 0 };
    if (!pc) return out;
    const stats = await pc.getStats();
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.framesDecoded = s.framesDecoded || 0;
        out.framesReceived = s.framesReceived || 0;
        out.videoPackets = s.packetsReceived || 0;
        if (s.jitterBufferEmittedCount) out.jitterBufferDelay = s.jitterBufferDelay / s.jitterBufferEmittedCount;
        // The sums, so that a caller can take the delay over an interval.
        out.jitterBufferSeconds = s.jitterBufferDelay || 0;
        out.jitterBufferEmitted = s.jitterBufferEmittedCount || 0;
        if (byId.get(s.codecId)) out.videoCodec = byId.get(s.codecId).mimeType;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        out.audioPackets = s.packetsReceived || 0;
        if (byId.get(s.codecId)) out.audioCodec = byId.get(s.codecId).mimeType;
      }
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const pair = byId.get(s.selectedCandidatePairId);
        const local = pair && byId.get(pair.localCandidateId);
        if (local) out.localCandidateType = local.candidateType;
      }
    });
    if (out.state === 'connected') times.connected ??= performance.now();
    if (out.videoPackets > 0) times.firstPacket ??= performance.now();
    if (out.framesDecoded > 0) times.firstDecoded ??= performance.now();
    out.times = times;
    return out;
  };
}

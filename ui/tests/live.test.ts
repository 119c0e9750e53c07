import { test, expect, hubForFile } from './support/fixtures';
import { startCameras, stopAll } from './support/stack';
import type { Page, Route, WebSocketRoute } from '@playwright/test';
import { createHmac } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { crc32 } from 'node:zlib';

const f = hubForFile({ session: true, needs: ['GET /cameras/account', 'POST /live/{channelId}/whep', 'DELETE /live/sessions/{id}'] });

async function decodedFrames(page: Page): Promise<number> {
  return page.evaluate(async () => {
    const pcs = (window as any).__pcs as RTCPeerConnection[];
    let frames = 0;
    for (const pc of pcs) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((s: any) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') frames += s.framesDecoded ?? 0;
      });
    }
    return frames;
  });
}

test('a live tile plays, and closing it ends the session on the hub', async ({ page }) => {
  await page.addInitScript(() => {
    const Original = window.RTCPeerConnection;
    (window as any).__pcs = [];
    window.RTCPeerConnection = function (...args: any[]) {
      const pc = new Original(...(args as []));
      (window as any).__pcs.push(pc);
      return pc;
    } as any;
    window.RTCPeerConnection.prototype = Original.prototype;
  });
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  const cam = cams.find((c) => c.kind === 'hub');
  const answered = page.waitForResponse((r) => r.url().includes(`/live/${cam.channelId}/whep`) && r.status() === 201, { timeout: 60_000 });
  await page.goto(`${f.hub.base}/live/${cam.channelId}`);
  const location = (await answered).headers()['location'];
  expect(location).toMatch(/^\/api\/v1\/live\/sessions\//);
  const tile = page.getByTestId('live-tile');
  // Generous for a sanitizer-built hub beside the browser on a loaded
  // machine: a passing run waits only until the pictures come.
  await expect(tile).toHaveAttribute('data-state', 'live', { timeout: 60_000 });
  await expect.poll(() => decodedFrames(page), { timeout: 60_000 }).toBeGreaterThan(0);
  const first = await decodedFrames(page);
  await expect.poll(() => decodedFrames(page), { timeout: 60_000 }).toBeGreaterThan(first);
  // The camera has one stream: no switch to a smaller one, no "SD" over its
  // full picture.
  await expect(tile.getByRole('button', { name: 'Switch between HD and SD' })).toHaveCount(0);

  const sessionId = location.split('/').pop()!;
  const deleted = page.waitForRequest((r) => r.method() === 'DELETE' && r.url().endsWith(location));
  await page.getByRole('link', { name: 'Cameras' }).click();
  await deleted;
  // The hub closes the viewer's peer: no peer of this session is left.
  await expect.poll(() => new RegExp(`Peer local:${sessionId}[^\\n]*: closed`).test(f.hub.log()), { timeout: 15_000 }).toBe(true);
});

// WHEP answers made up in the page's network layer, to walk the player's retries.
async function scriptWhep(page: Page, answer: (n: number, route: Route) => Promise<void>) {
  const posts: number[] = [];
  await page.route('**/api/v1/live/*/whep*', async (route) => {
    posts.push(Date.now());
    await answer(posts.length, route);
  });
  return posts;
}

async function openOneTile(page: Page) {
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  await page.goto(`${f.hub.base}/live/${cams[0].channelId}`);
  return page.getByTestId('live-tile');
}

const gaps = (t: number[]) => t.slice(1).map((v, i) => v - t[i]);

test('too many viewers: one retry after 2 s, then the failure', async ({ page }) => {
  const posts = await scriptWhep(page, (_, route) => route.fulfill({ status: 503, body: '' }));
  const tile = await openOneTile(page);
  await expect(tile).toHaveAttribute('data-code', 'too_many_viewers', { timeout: 15_000 });
  await page.waitForTimeout(2500); // no further attempt follows
  expect(posts).toHaveLength(2);
  expect(gaps(posts)[0]).toBeGreaterThanOrEqual(1900);
  expect(gaps(posts)[0]).toBeLessThan(4000);
  await expect(tile.getByRole('button', { name: 'Retry' })).toBeVisible();
});

test('an offline camera is shown offline without retrying', async ({ page }) => {
  const posts = await scriptWhep(page, (_, route) =>
    route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ message: 'camera offline', status: 'error', code: 'camera_offline' }) }),
  );
  const tile = await openOneTile(page);
  await expect(tile).toHaveAttribute('data-state', 'offline');
  await expect(tile).toContainText('The camera is offline.');
  await page.waitForTimeout(2500);
  expect(posts).toHaveLength(1);
});

test('a failing source is tried again after 2, 4 and 8 s', async ({ page }) => {
  const posts = await scriptWhep(page, (_, route) =>
    route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ message: 'failed to start live view', status: 'error', code: 'source_failed' }) }),
  );
  const tile = await openOneTile(page);
  await expect(tile).toHaveAttribute('data-code', 'source_failed', { timeout: 30_000 });
  expect(posts).toHaveLength(4);
  const g = gaps(posts);
  for (const [i, want] of [2000, 4000, 8000].entries()) {
    expect(g[i]).toBeGreaterThanOrEqual(want - 100);
    expect(g[i]).toBeLessThan(want + 2500);
  }
});

test('an answer that offers only H.265 is refused where the browser cannot decode it', async ({ page }) => {
  const canDecode = await page.evaluate(() =>
    !!RTCRtpReceiver.getCapabilities('video')?.codecs.some((c) => c.mimeType.toLowerCase() === 'video/h265'),
  );
  test.skip(canDecode, 'this browser decodes H.265');
  const deletes: string[] = [];
  page.on('request', (r) => r.method() === 'DELETE' && deletes.push(r.url()));
  const posts = await scriptWhep(page, async (_, route) => {
    const offer = route.request().postData() ?? '';
    const mids = [...offer.matchAll(/^a=mid:(\S+)/gm)].map((m) => m[1]);
    const ufrag = 'abcd';
    const sdp = [
      'v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', `a=group:BUNDLE ${mids.join(' ')}`,
      'm=video 9 UDP/TLS/RTP/SAVPF 96', 'c=IN IP4 0.0.0.0', `a=mid:${mids[0]}`, 'a=sendonly', 'a=rtcp-mux',
      `a=ice-ufrag:${ufrag}`, 'a=ice-pwd:abcdefghijklmnopqrstuvwx', 'a=setup:passive',
      'a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF',
      'a=rtpmap:96 H265/90000',
      'm=audio 9 UDP/TLS/RTP/SAVPF 0', 'c=IN IP4 0.0.0.0', `a=mid:${mids[1]}`, 'a=inactive', 'a=rtcp-mux', 'a=rtpmap:0 PCMU/8000',
    ].join('\r\n') + '\r\n';
    await route.fulfill({ status: 201, contentType: 'application/sdp', headers: { Location: '/api/v1/live/sessions/h265-test' }, body: sdp });
  });
  const tile = await openOneTile(page);
  await expect(tile).toHaveAttribute('data-code', 'unsupported_codec');
  await expect(tile).toContainText('H.265');
  expect(posts).toHaveLength(1);
  await expect.poll(() => deletes.some((u) => u.endsWith('/api/v1/live/sessions/h265-test'))).toBe(true);
});

// The page's clock, standing still from before the page loads: its timers
// (the attempt's bound, the pauses between attempts, the effects that start
// an attempt) run only as the test moves the clock on by durations. A moment
// read from a running clock would already be past on a busy machine.
async function stillClock(page: Page) {
  const start = Date.parse('2026-06-01T12:00:00Z');
  await page.clock.install({ time: start });
  // Nothing is loaded yet: a minute ahead of the install is ahead of the
  // clock however slow the machine.
  await page.clock.pauseAt(start + 60_000);
}

// Moves the page's clock on a tenth of a second at a time until `done`
// holds: what the page does next may wait for an effect or a timer. At most
// some 4 s of the page's time over the 30 s (a poll a second at the most).
async function runUntil(page: Page, done: () => boolean) {
  await expect
    .poll(async () => {
      if (!done()) await page.clock.runFor(100);
      return done();
    }, { timeout: 30_000 })
    .toBe(true);
}

// The page's time: it stands still between moves.
const pageNow = (page: Page) => page.evaluate(() => Date.now());

// Both descriptions without their candidates: neither end has an address to
// try, so the connection with the hub never completes (as in a network that
// lets no media through; the hub closes its side after 30 s).
const withoutCandidates = (sdp: string) =>
  sdp
    .split('\r\n')
    .filter((l) => !l.startsWith('a=candidate') && !l.startsWith('a=end-of-candidates'))
    .join('\r\n');

test('a connection that never completes is given up, said so, and tried again after growing pauses', async ({ page }) => {
  // The 35 s bound and the pauses pass at once on the page's clock.
  await stillClock(page);
  const answered: string[] = []; // the Location of each session the hub made
  const posted: number[] = []; // the page's time of each offer
  const deleted: string[] = [];
  page.on('request', (r) => r.method() === 'DELETE' && deleted.push(new URL(r.url()).pathname));
  await page.route('**/api/v1/live/*/whep*', async (route) => {
    posted.push(await pageNow(page));
    const res = await route.fetch({ postData: withoutCandidates(route.request().postData() ?? '') });
    const body = await res.text();
    if (res.status() === 201) answered.push(res.headers()['location']);
    await route.fulfill({ response: res, body: withoutCandidates(body) });
  });
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.kind === 'hub');
  await page.goto(`${f.hub.base}/live/${cam.channelId}`);
  const tile = page.getByTestId('live-tile');
  // The clock moved on to 30 s after the last offer (an attempt starts at
  // most a second before its offer), then a second at a time until the
  // tile gives up: it shows the pause whole or a second less, and stays so
  // while it is looked at.
  const toTheBound = async () => {
    await expect(tile).toHaveAttribute('data-state', 'connecting');
    await page.clock.runFor(Math.max(0, posted[posted.length - 1] + 30_000 - (await pageNow(page))));
    await expect(tile).toHaveAttribute('data-state', 'connecting');
    for (let i = 0; i < 20 && (await tile.getAttribute('data-state')) === 'connecting'; i++) await page.clock.runFor(1_000);
  };

  for (const [n, pause] of [[1, 2], [2, 4], [3, 8]]) {
    await runUntil(page, () => answered.length === n);
    await toTheBound();
    await expect(tile).toHaveAttribute('data-state', 'retrying');
    await expect(tile).toHaveAttribute('data-code', 'unreachable');
    await expect(tile).toContainText('The live picture could not be reached.');
    await expect(tile.getByTestId('live-retry-in')).toHaveText(new RegExp(`^Trying again in (${pause}|${pause - 1}) s$`));
    await expect(tile.getByRole('button', { name: 'Retry' })).toBeVisible();
    // The session given up is stopped on the hub.
    await expect.poll(() => deleted).toContain(answered[n - 1]);
    await page.clock.fastForward(pause * 1000);
  }
  // The fourth attempt fails as well: the tile stays with the failure and Retry.
  await runUntil(page, () => answered.length === 4);
  await toTheBound();
  await expect(tile).toHaveAttribute('data-state', 'error');
  await expect(tile).toHaveAttribute('data-code', 'unreachable');
  await expect(tile.getByTestId('live-retry-in')).toHaveCount(0);
  await expect.poll(() => deleted).toContain(answered[3]);
  await page.clock.fastForward(60_000);
  await page.waitForTimeout(1000); // no further attempt follows
  expect(answered).toHaveLength(4);

  // Retry starts again at once.
  await tile.getByRole('button', { name: 'Retry' }).click();
  await runUntil(page, () => answered.length === 5);
  await expect(tile).toHaveAttribute('data-state', 'connecting');
  for (const location of answered.slice(0, 4)) {
    const id = location.split('/').pop()!;
    await expect.poll(() => new RegExp(`Peer local:${id}[^\\n]*: closed`).test(f.hub.log()), { timeout: 15_000 }).toBe(true);
  }
});

// The hub's candidates moved to a port that refuses every connectivity check
// (a STUN error answer signed with the hub's ICE password, which the browser
// takes as final), the browser's taken out of the offer: the browser
// declares the connection failed on its own, at once, before any bound of
// the page's. (Checks left unanswered would end the same way, only after
// some 15 s of the browser's own time per attempt.)
async function refusingPeer(): Promise<{ port: number; password: (pwd: string) => void; close: () => void }> {
  let key = '';
  // A Binding error response (400 Bad Request) to `request`, with the
  // message integrity and fingerprint ICE asks for.
  const refusal = (request: Buffer) => {
    const reason = Buffer.from('Bad Request');
    const error = Buffer.alloc(8 + Math.ceil(reason.length / 4) * 4);
    error.writeUInt16BE(0x0009, 0); // ERROR-CODE
    error.writeUInt16BE(4 + reason.length, 2);
    error[6] = 4; // class 4, number 0
    reason.copy(error, 8);
    const head = Buffer.alloc(20);
    head.writeUInt16BE(0x0111, 0); // Binding error response
    request.copy(head, 4, 4, 20); // magic cookie and transaction id
    let msg = Buffer.concat([head, error]);
    msg.writeUInt16BE(msg.length - 20 + 24, 2);
    const integrity = Buffer.alloc(24);
    integrity.writeUInt16BE(0x0008, 0); // MESSAGE-INTEGRITY
    integrity.writeUInt16BE(20, 2);
    createHmac('sha1', key).update(msg).digest().copy(integrity, 4);
    msg = Buffer.concat([msg, integrity]);
    msg.writeUInt16BE(msg.length - 20 + 8, 2);
    const fingerprint = Buffer.alloc(8);
    fingerprint.writeUInt16BE(0x8028, 0); // FINGERPRINT
    fingerprint.writeUInt16BE(4, 2);
    fingerprint.writeUInt32BE((crc32(msg) ^ 0x5354554e) >>> 0, 4);
    return Buffer.concat([msg, fingerprint]);
  };
  const socket = createSocket('udp4');
  socket.on('message', (m, from) => {
    if (key && m.length >= 20 && m.readUInt16BE(0) === 0x0001) socket.send(refusal(m), from.port, from.address);
  });
  await new Promise<void>((resolve) => socket.bind(0, '0.0.0.0', resolve));
  return { port: socket.address().port, password: (pwd) => (key = pwd), close: () => socket.close() };
}

const candidatesTo = (sdp: string, port: number) =>
  sdp
    .split('\r\n')
    .filter((l) => !l.startsWith('a=candidate') || / udp /i.test(l))
    .map((l) => {
      if (!l.startsWith('a=candidate')) return l;
      const f = l.split(' ');
      f[5] = String(port);
      return f.join(' ');
    })
    .join('\r\n');

test('a connection that fails before it was ever live counts against the retries, and the tile says so', async ({ page }) => {
  const refusing = await refusingPeer();
  try {
    // The page's clock stands still but when the test moves it, so that no
    // bound of the page's can end an attempt: only the browser's failure can.
    await stillClock(page);
    const answered: string[] = [];
    const deleted: string[] = [];
    page.on('request', (r) => r.method() === 'DELETE' && deleted.push(new URL(r.url()).pathname));
    await page.route('**/api/v1/live/*/whep*', async (route) => {
      const res = await route.fetch({ postData: withoutCandidates(route.request().postData() ?? '') });
      const body = await res.text();
      refusing.password(body.match(/^a=ice-pwd:(\S+)/m)?.[1] ?? '');
      if (res.status() === 201) answered.push(res.headers()['location']);
      await route.fulfill({ response: res, body: candidatesTo(body, refusing.port) });
    });
    const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.kind === 'hub');
    await page.goto(`${f.hub.base}/live/${cam.channelId}`);
    const tile = page.getByTestId('live-tile');
    const failed = async (n: number) => {
      await runUntil(page, () => answered.length === n);
      await expect(tile).not.toHaveAttribute('data-state', 'connecting', { timeout: 60_000 });
      // What runs after a render (the countdown) runs on the page's timers.
      await page.clock.runFor(100);
      await expect(tile).toHaveAttribute('data-code', 'unreachable');
      await expect(tile).toContainText('The live picture could not be reached.');
      await expect(tile.getByRole('button', { name: 'Retry' })).toBeVisible();
      // The session given up is stopped on the hub.
      await expect.poll(() => deleted).toContain(answered[n - 1]);
    };
    for (const [n, pause] of [[1, 2], [2, 4], [3, 8]]) {
      await failed(n);
      await expect(tile).toHaveAttribute('data-state', 'retrying');
      await expect(tile.getByTestId('live-retry-in')).toHaveText(`Trying again in ${pause} s`);
      await page.clock.fastForward(pause * 1000);
    }
    // The fourth failure spends the last retry: the tile stays with it,
    // no further attempt waiting.
    await failed(4);
    await expect(tile).toHaveAttribute('data-state', 'error');
    await expect(tile.getByTestId('live-retry-in')).toHaveCount(0);
  } finally {
    refusing.close();
  }
});

test('a camera shown offline is tried again when the hub says what its pages show changed', async ({ page }) => {
  let socket: WebSocketRoute | undefined;
  await page.routeWebSocket('**/ws', (ws) => {
    socket = ws;
  });
  const posts = await scriptWhep(page, (n, route) =>
    n === 1
      ? route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ message: 'camera offline', status: 'error', code: 'camera_offline' }) })
      : route.continue(),
  );
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.kind === 'hub');
  await page.goto(`${f.hub.base}/live/${cam.channelId}`);
  const tile = page.getByTestId('live-tile');
  await expect(tile).toHaveAttribute('data-state', 'offline');
  expect(posts).toHaveLength(1);
  await expect.poll(() => socket !== undefined).toBe(true);
  socket!.send(JSON.stringify({ action: 'sync' }));
  await expect(tile).toHaveAttribute('data-state', 'live', { timeout: 20_000 });
  expect(posts).toHaveLength(2);
});

// Last: it adds a camera to the hub. An H.265 camera viewed in a browser
// that cannot decode H.265: the browser's offer holds no codec the hub could
// send, and the hub says so; the tile says why at once, without retries.
test('an H.265 camera in a browser that cannot decode it is said so at once', async ({ page }) => {
  const canDecode = await page.evaluate(() =>
    !!RTCRtpReceiver.getCapabilities('video')?.codecs.some((c) => c.mimeType.toLowerCase() === 'video/h265'),
  );
  test.skip(canDecode, 'this browser decodes H.265');
  const camera = await startCameras(['/h265'], ['--codec', 'h265', '--width', '640', '--height', '360']);
  try {
    const deviceId: string = await f.api.call('POST', '/devices', { name: 'Attic', url: camera.urls[0], deviceType: 'stream', username: '', password: '' });
    const online = async () => (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId && c.status === 'online');
    // Generous: the hub pulls the stream first (RTSP set-up on a loaded machine).
    await expect.poll(online, { timeout: 30_000 }).toBeTruthy();
    const cam = await online();
    const answers: { status: number; code?: string }[] = [];
    page.on('response', async (r) => {
      if (r.url().includes('/whep') && r.request().method() === 'POST') answers.push({ status: r.status(), code: (await r.json().catch(() => ({}))).code });
    });
    await page.goto(`${f.hub.base}/live/${cam.channelId}`);
    const tile = page.getByTestId('live-tile');
    await expect(tile).toHaveAttribute('data-code', 'unsupported_codec', { timeout: 30_000 });
    await expect(tile).toContainText('This browser cannot play the camera’s video (H.265).');
    await expect(tile.getByText('H.265', { exact: true })).toBeVisible(); // the badge
    await expect.poll(() => answers).toEqual([{ status: 422, code: 'unsupported_codec' }]);
    await f.api.call('DELETE', `/devices/${deviceId}`);
  } finally {
    await stopAll(camera.child);
  }
});

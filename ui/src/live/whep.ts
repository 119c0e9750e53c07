import { BASE, authHeaders, unauthorized } from '../api';

// "unreachable": the hub answered, but the connection to it did not
// complete within CONNECT_LIMIT_MS (a network that lets no media through).
export type LiveCode = 'camera_not_found' | 'camera_offline' | 'too_many_viewers' | 'source_failed' | 'unsupported_codec' | 'network' | 'unreachable';

// How long a tile waits for its connection before it gives up; the hub
// closes a viewer that is not connected within 30 s.
export const CONNECT_LIMIT_MS = 35_000;
export type Quality = 'hd' | 'sd';

export class LiveError extends Error {
  constructor(public readonly code: LiveCode) {
    super(code);
  }
}

// "unsupported_codec": the offer holds no codec the camera's stream could
// be sent in (an H.265 camera, a browser without H.265).
const answeredCodes: LiveCode[] = ['camera_not_found', 'camera_offline', 'too_many_viewers', 'source_failed', 'unsupported_codec'];

// An error answer is read by its code when it names one of ours, else by its status.
export function codeForAnswer(status: number, code: unknown): LiveCode {
  if (typeof code === 'string' && (answeredCodes as string[]).includes(code)) return code as LiveCode;
  switch (status) {
    case 404:
      return 'camera_not_found';
    case 409:
      return 'camera_offline';
    case 502:
      return 'source_failed';
    case 503:
      return 'too_many_viewers';
    default:
      return 'network';
  }
}

// The codec of the answer's first video format ("H264", "H265", ...), or "".
export function firstVideoCodec(sdp: string): string {
  const lines = sdp.split(/\r?\n/);
  let inVideo = false;
  let firstPt: string | null = null;
  for (const line of lines) {
    if (line.startsWith('m=')) {
      if (firstPt !== null) break;
      inVideo = line.startsWith('m=video');
      if (inVideo) {
        const parts = line.split(' ');
        firstPt = parts.length > 3 ? parts[3] : null;
        if (firstPt === null) return '';
      }
      continue;
    }
    if (inVideo && firstPt !== null && line.startsWith(`a=rtpmap:${firstPt} `)) {
      return line.slice(`a=rtpmap:${firstPt} `.length).split('/')[0].toUpperCase();
    }
  }
  return '';
}

function canDecodeH265(): boolean {
  const caps = typeof RTCRtpReceiver !== 'undefined' && RTCRtpReceiver.getCapabilities ? RTCRtpReceiver.getCapabilities('video') : null;
  return !!caps?.codecs.some((c) => c.mimeType.toLowerCase() === 'video/h265');
}

function waitForGathering(pc: RTCPeerConnection, ms: number): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      pc.removeEventListener('icegatheringstatechange', check);
      clearTimeout(timer);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, ms);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

export function stopSession(location: string | null): void {
  if (!location) return;
  fetch(location, { method: 'DELETE', headers: authHeaders(), keepalive: true }).catch(() => undefined);
}

export interface Session { pc: RTCPeerConnection; location: string | null }

// `signal` ends a start still under way (the peer connection closed, a
// session the hub made meanwhile stopped).
export async function startSession(channelId: string, quality: Quality, signal?: AbortSignal): Promise<Session> {
  const pc = new RTCPeerConnection();
  let location: string | null = null;
  try {
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    await pc.setLocalDescription(await pc.createOffer());
    await waitForGathering(pc, 1000);

    let res: Response;
    try {
      res = await fetch(`${BASE}/live/${encodeURIComponent(channelId)}/whep?quality=${quality}`, {
        method: 'POST',
        headers: authHeaders({ 'Content-Type': 'application/sdp' }),
        body: pc.localDescription?.sdp ?? '',
        signal,
      });
    } catch {
      throw new LiveError('network');
    }
    if (!res.ok) {
      if (res.status === 401) await unauthorized(res);
      let code: unknown;
      try {
        code = (await res.json())?.code;
      } catch {
        code = undefined;
      }
      throw new LiveError(codeForAnswer(res.status, code));
    }
    location = res.headers.get('Location');
    const answer = await res.text();
    if (signal?.aborted) throw new LiveError('network');
    if (firstVideoCodec(answer) === 'H265' && !canDecodeH265()) throw new LiveError('unsupported_codec');
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    } catch {
      throw new LiveError('source_failed');
    }
    if (signal?.aborted) throw new LiveError('network');
    return { pc, location };
  } catch (err) {
    pc.close();
    stopSession(location);
    throw err instanceof LiveError ? err : new LiveError('network');
  }
}

// Delays before each retry of a failed start, by code; none: show the failure.
export function retryDelays(code: LiveCode): number[] {
  switch (code) {
    case 'too_many_viewers':
      return [2000];
    case 'network':
    case 'source_failed':
    case 'unreachable':
      return [2000, 4000, 8000];
    default:
      return [];
  }
}

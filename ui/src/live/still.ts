import { startSession, stopSession } from './whep';

// A camera as it is now, from a short live session: the session is opened,
// its first decoded picture handed to `take`, and the session closed.
// Throws when no picture comes within `timeoutMs` or `signal` ends it.
async function withLivePicture<T>(channelId: string, signal: AbortSignal, timeoutMs: number, take: (video: HTMLVideoElement) => T | Promise<T>): Promise<T> {
  const session = await startSession(channelId, 'hd', signal);
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  try {
    video.srcObject = new MediaStream(session.pc.getReceivers().map((r) => r.track));
    await video.play().catch(() => undefined);
    const until = Date.now() + timeoutMs;
    while (!(video.videoWidth > 0 && video.readyState >= 2)) {
      if (signal.aborted || Date.now() > until || session.pc.connectionState === 'failed') throw new Error('no picture');
      await new Promise((r) => setTimeout(r, 100));
    }
    return await take(video);
  } finally {
    video.srcObject = null;
    session.pc.close();
    stopSession(session.location);
  }
}

// One frame as a PNG address, with its size.
export function liveStill(channelId: string, signal: AbortSignal, timeoutMs = 15000): Promise<{ url: string; width: number; height: number }> {
  return withLivePicture(channelId, signal, timeoutMs, async (video) => {
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d')?.drawImage(video, 0, 0);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw new Error('no picture');
    return { url: URL.createObjectURL(blob), width: canvas.width, height: canvas.height };
  });
}

// The size of the picture the camera sends, as the browser decodes it.
export function livePictureSize(channelId: string, signal: AbortSignal, timeoutMs = 15000): Promise<{ width: number; height: number }> {
  return withLivePicture(channelId, signal, timeoutMs, (video) => ({ width: video.videoWidth, height: video.videoHeight }));
}

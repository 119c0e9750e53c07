import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './Icon';
import { t, type MessageKey } from '../i18n';
import { on } from '../bus';
import { CONNECT_LIMIT_MS, LiveError, retryDelays, startSession, stopSession, type LiveCode, type Quality, type Session } from '../live/whep';
import { classes, snapshotFileName } from '../util';
import { get } from '../api';
import type { DeviceDTO } from '../types';
import { whyNotLive } from '../streamStatus';

// `retryAt`: the failure is shown while the next attempt waits (for a
// connection that never completed, so that the tile says why at once).
type State = { kind: 'connecting' } | { kind: 'live' } | { kind: 'failed'; code: LiveCode; retryAt?: number };

const codeText: Record<LiveCode, MessageKey> = {
  camera_not_found: 'liveCameraNotFound',
  camera_offline: 'liveCameraOffline',
  too_many_viewers: 'liveTooManyViewers',
  source_failed: 'liveSourceFailed',
  unsupported_codec: 'liveUnsupportedCodec',
  network: 'liveNetwork',
  unreachable: 'liveUnreachable',
};

function dataState(state: State): string {
  if (state.kind !== 'failed') return state.kind;
  if (state.retryAt !== undefined) return 'retrying';
  return state.code === 'camera_offline' ? 'offline' : 'error';
}

// Seconds left until `at`, again every second while it is in the future.
function useSecondsUntil(at: number | undefined): number {
  const left = () => (at === undefined ? 0 : Math.max(0, Math.ceil((at - Date.now()) / 1000)));
  const [seconds, setSeconds] = useState(left);
  useEffect(() => {
    setSeconds(left());
    if (at === undefined) return;
    const timer = window.setInterval(() => setSeconds(left()), 1000);
    return () => window.clearInterval(timer);
  }, [at]);
  return seconds;
}

// Why a camera's tile shows no picture, from its device record (`deviceId`),
// read again each time the tile fails; none while the record says nothing.
function useWhyNotLive(deviceId: string | undefined, failed: string | null): MessageKey | null {
  const [why, setWhy] = useState<MessageKey | null>(null);
  useEffect(() => {
    setWhy(null);
    if (!deviceId || failed === null) return;
    const ctl = new AbortController();
    get<DeviceDTO>(`/devices/${encodeURIComponent(deviceId)}`, { signal: ctl.signal }).then(
      (d) => !ctl.signal.aborted && setWhy(whyNotLive(d?.streamStatus)),
      () => undefined,
    );
    return () => ctl.abort();
  }, [deviceId, failed]);
  return why;
}

// The streams of a camera's channel, from its device record (`deviceId`);
// null until read, or where there is no record to read. A camera of one
// stream shows its full picture whichever quality is asked.
function useStreamCount(deviceId: string | undefined, channelId: string): number | null {
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => {
    setCount(null);
    if (!deviceId) return;
    const ctl = new AbortController();
    get<DeviceDTO>(`/devices/${encodeURIComponent(deviceId)}`, { signal: ctl.signal }).then(
      (d) => {
        const channel = (d?.channels ?? []).find((c) => c.id === channelId);
        if (!ctl.signal.aborted && channel) setCount((channel.profiles ?? []).length);
      },
      () => undefined,
    );
    return () => ctl.abort();
  }, [deviceId, channelId]);
  return count;
}

export function LivePlayer(props: { channelId: string; name: string; deviceId?: string; quality?: Quality; large?: boolean; onOpen?: () => void }) {
  const [quality, setQuality] = useState<Quality>(props.quality ?? 'hd');
  const [state, setState] = useState<State>({ kind: 'connecting' });
  const [muted, setMuted] = useState(true);
  const [zoom, setZoom] = useState(1);
  const [attempt, setAttempt] = useState(0); // a new value starts the player again
  const videoRef = useRef<HTMLVideoElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const retryIn = useSecondsUntil(state.kind === 'failed' ? state.retryAt : undefined);
  // A new failure (another code, or the same after a retry) reads the record again.
  const why = useWhyNotLive(props.deviceId, state.kind === 'failed' ? `${state.code} ${attempt} ${state.retryAt ?? ''}` : null);
  const streams = useStreamCount(props.deviceId, props.channelId);

  useEffect(() => setQuality(props.quality ?? 'hd'), [props.quality]);

  // A camera shown offline is tried again when the hub says that what its
  // pages show changed (a camera came online, among others).
  useEffect(
    () =>
      on('sync', () => {
        const s = stateRef.current;
        if (s.kind === 'failed' && s.code === 'camera_offline') setAttempt((a) => a + 1);
      }),
    [],
  );

  useEffect(() => {
    let closed = false;
    let session: Session | null = null;
    let timer: number | undefined;
    let limit: number | undefined;
    let current: AbortController | null = null; // the attempt under way
    // Retries spent since the tile was last live: every failure counts,
    // whatever its code, and only a live picture gives them back.
    let failures = 0;

    const scheduleRetry = (code: LiveCode) => {
      const delays = retryDelays(code);
      if (failures < delays.length) {
        const delay = delays[failures++];
        setState(code === 'unreachable' ? { kind: 'failed', code, retryAt: Date.now() + delay } : { kind: 'connecting' });
        timer = window.setTimeout(run, delay);
      } else {
        setState({ kind: 'failed', code });
      }
    };

    // Ends the attempt under way; its late results are thrown away.
    const endAttempt = () => {
      window.clearTimeout(limit);
      current?.abort();
      current = null;
      if (session) {
        session.pc.close();
        stopSession(session.location);
        session = null;
      }
    };

    const run = async () => {
      if (closed) return;
      setState({ kind: 'connecting' });
      const ctl = new AbortController();
      current = ctl;
      // Nothing tells a page that its connection will never complete (a
      // network that lets no media through): past the bound it gives up.
      limit = window.setTimeout(() => {
        if (current !== ctl) return;
        endAttempt();
        scheduleRetry('unreachable');
      }, CONNECT_LIMIT_MS);
      let s: Session;
      try {
        s = await startSession(props.channelId, quality, ctl.signal);
      } catch (err) {
        if (closed || current !== ctl) return;
        endAttempt();
        scheduleRetry(err instanceof LiveError ? err.code : 'network');
        return;
      }
      if (closed || current !== ctl) {
        s.pc.close();
        stopSession(s.location);
        return;
      }
      session = s;
      const pc = s.pc;
      // The receivers' tracks exist from the start; they carry media once connected.
      const video = videoRef.current;
      if (video) {
        video.srcObject = new MediaStream(pc.getReceivers().map((r) => r.track));
        video.play().catch(() => undefined);
      }
      let wasLive = false;
      const onState = () => {
        if (closed || session?.pc !== pc) return;
        if (pc.connectionState === 'connected') {
          window.clearTimeout(limit);
          wasLive = true;
          failures = 0;
          setState({ kind: 'live' });
        } else if (pc.connectionState === 'failed') {
          endAttempt();
          if (wasLive) {
            // Lost after having been live (which gave the retries back): it
            // starts again with the first delay.
            scheduleRetry('network');
          } else {
            // The browser gave up before any picture came (a network that
            // lets no media through): as when the bound passes.
            scheduleRetry('unreachable');
          }
        }
      };
      pc.onconnectionstatechange = onState;
      onState();
    };

    run();
    return () => {
      closed = true;
      window.clearTimeout(timer);
      endAttempt();
      if (videoRef.current) videoRef.current.srcObject = null;
    };
  }, [props.channelId, quality, attempt]);

  const snapshot = () => {
    const video = videoRef.current;
    if (!video || !video.videoWidth) return;
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d')?.drawImage(video, 0, 0);
    canvas.toBlob((blob) => {
      if (!blob) return;
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = snapshotFileName(props.name, new Date());
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    }, 'image/png');
  };

  const fullscreen = () => {
    const box = boxRef.current;
    if (!box) return;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => undefined);
    else box.requestFullscreen?.().catch(() => undefined);
  };

  const onWheel = (e: WheelEvent) => {
    if (state.kind !== 'live') return;
    e.preventDefault();
    setZoom((z) => Math.min(4, Math.max(1, z + (e.deltaY < 0 ? 0.25 : -0.25))));
  };

  const code = state.kind === 'failed' ? state.code : undefined;
  return (
    <div
      class={classes('player', props.large && 'large')}
      ref={boxRef}
      data-testid="live-tile"
      data-channel={props.channelId}
      data-state={dataState(state)}
      data-code={code}
      onWheel={onWheel}
    >
      <video ref={videoRef} autoplay playsInline muted={muted} style={{ transform: `scale(${zoom})` }} />
      <div class="player-top">
        <span class={classes('badge', state.kind === 'live' ? 'live' : 'idle')}>
          {state.kind === 'live'
            ? t('liveBadge')
            : state.kind === 'connecting'
              ? t('connecting')
              : code === 'camera_offline'
                ? t('offline')
                : code === 'unsupported_codec'
                  ? 'H.265' // nothing failed: the camera sends what this browser cannot play
                  : t('error')}
        </span>
        {props.onOpen ? (
          <button class="player-name link-like" onClick={props.onOpen}>{props.name}</button>
        ) : (
          <span class="player-name">{props.name}</span>
        )}
      </div>
      {state.kind === 'connecting' && <div class="player-center"><span class="spinner" /></div>}
      {state.kind === 'failed' && (
        <div class="player-center failed">
          <p class="player-message">{t(codeText[state.code])}</p>
          {why && <p class="player-message" data-testid="live-why">{t(why)}</p>}
          {state.retryAt !== undefined && <p class="player-message muted" data-testid="live-retry-in">{t('liveRetryIn', { seconds: retryIn })}</p>}
          <button class="button small" onClick={() => setAttempt((a) => a + 1)}>
            <Icon name="retry" size={16} /> {t('retry')}
          </button>
        </div>
      )}
      <div class="player-controls">
        <button class="icon-button" onClick={() => setMuted(!muted)} aria-label={muted ? t('unmute') : t('mute')} title={muted ? t('unmute') : t('mute')}>
          <Icon name={muted ? 'mute' : 'sound'} size={18} />
        </button>
        <button class="icon-button" onClick={snapshot} disabled={state.kind !== 'live'} aria-label={t('snapshot')} title={t('snapshot')}>
          <Icon name="snapshot" size={18} />
        </button>
        {/* One stream: nothing to switch to, and no "SD" over the full picture. */}
        {streams !== 1 && (
          <button class="icon-button quality" onClick={() => setQuality(quality === 'hd' ? 'sd' : 'hd')} aria-label={t('switchQuality')} title={t('switchQuality')}>
            {quality.toUpperCase()}
          </button>
        )}
        <button class="icon-button" onClick={() => setZoom(Math.min(4, zoom + 0.5))} disabled={zoom >= 4} aria-label={t('zoomIn')} title={t('zoomIn')}>
          <Icon name="zoomIn" size={18} />
        </button>
        <button class="icon-button" onClick={() => setZoom(Math.max(1, zoom - 0.5))} disabled={zoom <= 1} aria-label={t('zoomOut')} title={t('zoomOut')}>
          <Icon name="zoomOut" size={18} />
        </button>
        <button class="icon-button" onClick={fullscreen} aria-label={t('fullscreen')} title={t('fullscreen')}>
          <Icon name="fullscreen" size={18} />
        </button>
      </div>
    </div>
  );
}

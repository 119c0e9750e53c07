import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { t, tn } from '../i18n';
import { liveStill } from '../live/still';
import { timeFormat } from '../session';
import { addZone, formatTime } from '../util';
import { useImage } from '../hooks';
import type { MaskConfigDTO, MaskZone } from '../types';
import { Notice, Spinner } from './ui';
import { Icon } from './Icon';

interface Drag { x0: number; y0: number; x1: number; y1: number }

function rectOf(d: Drag): MaskZone {
  const x = Math.min(d.x0, d.x1);
  const y = Math.min(d.y0, d.y1);
  return { x, y, width: Math.abs(d.x1 - d.x0) + 1, height: Math.abs(d.y1 - d.y0) + 1 };
}

// Motion exclusion zones drawn in cells over a frame of the camera, taken
// from its live stream when the editor opens (the stored thumbnail, up to
// ten minutes old, only when no live picture comes).
export function MaskEditor(props: { hubChannelId: string; channelId: string; fallbackImage: string; onDirty?: (dirty: boolean) => void; saveRef?: { current: (() => Promise<boolean>) | null } }) {
  const [config, setConfig] = useState<MaskConfigDTO | null>(null);
  const [zones, setZones] = useState<MaskZone[]>([]);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [message, setMessage] = useState<{ kind: 'error' | 'success'; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const [still, setStill] = useState<{ url: string; width: number; height: number; at: number } | 'failed' | null>(null);
  const [stillTick, setStillTick] = useState(0);
  const stored = useImage(still === 'failed' && config ? config.snapshotUrl || props.fallbackImage : null);
  const image = still && still !== 'failed' ? still.url : stored;

  useEffect(() => {
    let live = true;
    let made: string | null = null;
    const ctl = new AbortController();
    setStill(null);
    liveStill(props.channelId, ctl.signal).then(
      (s) => {
        made = s.url;
        if (live) setStill({ ...s, at: Date.now() });
        else URL.revokeObjectURL(s.url);
      },
      () => live && setStill('failed'),
    );
    return () => {
      live = false;
      ctl.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [props.channelId, stillTick]);

  const loadStored = async () => {
    setMessage(null);
    try {
      const c = await get<MaskConfigDTO>(`/config/hub-channels/${encodeURIComponent(props.hubChannelId)}/mask`);
      setConfig(c);
      setZones(c.zones ?? []);
    } catch (err) {
      setMessage({ kind: 'error', text: (err as Error).message });
    }
  };
  useEffect(() => {
    loadStored();
  }, [props.hubChannelId]);

  const storedZones = JSON.stringify(config?.zones ?? []);
  const dirty = config !== null && JSON.stringify(zones) !== storedZones;
  useEffect(() => props.onDirty?.(dirty), [dirty]);

  const cols = config?.gridWidth || 16;
  const rows = config?.gridHeight || 16;
  const cellAt = (e: PointerEvent) => {
    const r = boxRef.current!.getBoundingClientRect();
    const x = Math.min(cols - 1, Math.max(0, Math.floor(((e.clientX - r.left) / r.width) * cols)));
    const y = Math.min(rows - 1, Math.max(0, Math.floor(((e.clientY - r.top) / r.height) * rows)));
    return { x, y };
  };

  const save = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await post(`/config/hub-channels/${encodeURIComponent(props.hubChannelId)}/mask`, { zones });
      setConfig(config ? { ...config, zones } : config);
      setMessage({ kind: 'success', text: t('maskSaved') });
      return true;
    } catch (err) {
      setMessage({ kind: 'error', text: err instanceof ApiError ? err.message : t('networkError') });
      return false;
    } finally {
      setBusy(false);
    }
  };

  if (props.saveRef) props.saveRef.current = save;
  if (!config) return message ? <Notice kind="error">{message.text}</Notice> : <Spinner />;
  const ratio =
    still && still !== 'failed'
      ? `${still.width} / ${still.height}`
      : config.frameWidth > 0 && config.frameHeight > 0
        ? `${config.frameWidth} / ${config.frameHeight}`
        : '16 / 9';
  const pct = (n: number, of: number) => `${(n / of) * 100}%`;
  const shown = drag ? [...zones, rectOf(drag)] : zones;
  return (
    <div class="mask-editor">
      <p class="muted">{t('maskHelp')}</p>
      {message && <Notice kind={message.kind}>{message.text}</Notice>}
      <div
        class="mask-box"
        ref={boxRef}
        data-testid="mask-grid"
        data-picture={still === null ? 'loading' : still === 'failed' ? 'stored' : 'live'}
        style={{ aspectRatio: ratio, backgroundImage: image ? `url(${image})` : undefined }}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
          const c = cellAt(e);
          setDrag({ x0: c.x, y0: c.y, x1: c.x, y1: c.y });
        }}
        onPointerMove={(e) => {
          if (!drag) return;
          const c = cellAt(e);
          if (c.x !== drag.x1 || c.y !== drag.y1) setDrag({ ...drag, x1: c.x, y1: c.y });
        }}
        onPointerUp={() => {
          if (drag) setZones(addZone(zones, rectOf(drag)));
          setDrag(null);
        }}
        onPointerCancel={() => setDrag(null)}
      >
        <div class="mask-lines" style={{ backgroundSize: `${100 / cols}% ${100 / rows}%` }} />
        {shown.map((z, i) => (
          <div
            class={i === zones.length && drag ? 'mask-zone drawing' : 'mask-zone'}
            data-testid="mask-zone"
            style={{ left: pct(z.x, cols), top: pct(z.y, rows), width: pct(z.width, cols), height: pct(z.height, rows) }}
          >
            {i < zones.length && (
              <button
                class="zone-remove"
                aria-label={t('removeZone')}
                onPointerDown={(e) => e.stopPropagation()}
                onClick={() => setZones(zones.filter((_, j) => j !== i))}
              >
                <Icon name="close" size={12} />
              </button>
            )}
          </div>
        ))}
      </div>
      <div class="row-between">
        <span class="muted">
          {still === null
            ? t('pictureLoading')
            : still === 'failed'
              ? t('pictureStored')
              : t('pictureTaken', { time: formatTime(still.at, timeFormat(), true) })}{' '}
          <button class="link" onClick={() => setStillTick((n) => n + 1)} disabled={still === null}>{t('pictureRefresh')}</button>
        </span>
      </div>
      <div class="row-between">
        <span class="muted">{tn('zoneCount', zones.length)}</span>
        <div class="page-actions">
          <button class="button" onClick={() => setZones([])} disabled={zones.length === 0}>{t('clearZones')}</button>
          <button class="button" onClick={loadStored}>{t('reset')}</button>
          <button class="button primary" onClick={save} disabled={busy || !dirty}>{t('saveZones')}</button>
        </div>
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { t } from '../i18n';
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

// Motion exclusion zones drawn in cells over a frame of the camera.
export function MaskEditor(props: { hubChannelId: string; fallbackImage: string; onDirty?: (dirty: boolean) => void; saveRef?: { current: (() => Promise<boolean>) | null } }) {
  const [config, setConfig] = useState<MaskConfigDTO | null>(null);
  const [zones, setZones] = useState<MaskZone[]>([]);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [message, setMessage] = useState<{ kind: 'error' | 'success'; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const image = useImage(config ? config.snapshotUrl || props.fallbackImage : null);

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

  const stored = JSON.stringify(config?.zones ?? []);
  const dirty = config !== null && JSON.stringify(zones) !== stored;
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
  const ratio = config.frameWidth > 0 && config.frameHeight > 0 ? `${config.frameWidth} / ${config.frameHeight}` : '16 / 9';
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
          if (drag) setZones([...zones, rectOf(drag)]);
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
        <span class="muted">{t('zoneCount', { count: zones.length })}</span>
        <div class="page-actions">
          <button class="button" onClick={() => setZones([])} disabled={zones.length === 0}>{t('clearZones')}</button>
          <button class="button" onClick={loadStored}>{t('reset')}</button>
          <button class="button primary" onClick={save} disabled={busy || !dirty}>{t('saveZones')}</button>
        </div>
      </div>
    </div>
  );
}

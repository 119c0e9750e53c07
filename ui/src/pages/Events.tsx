import { useMemo, useRef, useState } from 'preact/hooks';
import { get, del, request } from '../api';
import { t } from '../i18n';
import { track } from '../analytics';
import { useData, useImage } from '../hooks';
import { timeFormat } from '../session';
import { configStore } from '../session';
import { useStore } from '../store';
import type { AccountCameraDTO, AssetEventDTO, AssetEventPage, EventRecordingConfigDTO } from '../types';
import { navigate } from '../router';
import { ConfirmDialog, Dialog, Notice, PageHeader, Spinner } from '../components/ui';
import { Icon } from '../components/Icon';
import { classes, clipFileName, dayStart, filterTime, formatBytes, formatTime, isoDate, naturalCompare } from '../util';
import { clipHead, clipPlayable, codecName, mp4VideoCodec } from '../clip';
import { analysisFields, type AnalysisField } from '../analysis';

export function resultLabel(status: string): string {
  if (status === 'Pending') return t('awaitingAnalysis');
  if (status === 'Failed') return t('failed');
  return t('event');
}

const PAGE_SIZE = 100;

export function EventsPage() {
  const config = useStore(configStore);
  const format = config?.timeFormat ?? '24h';
  const [day, setDay] = useState(() => dayStart(new Date()));
  const [selected, setSelected] = useState<string[]>([]);
  const [pageNumber, setPageNumber] = useState(1);
  const [zoom, setZoom] = useState(1);
  const [playing, setPlaying] = useState<AssetEventDTO | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cameras = useData(() => get<AccountCameraDTO[]>('/cameras/account'));
  const recording = useData(() => get<EventRecordingConfigDTO>('/config/event-recording'));
  // What keeps clips from being made: event recording off for the hub, or
  // no camera of the hub with both recording and motion detection on.
  const blocker = recording.data && !recording.data.enabled
    ? 'off'
    : cameras.data && !cameras.data.some((c) => c.kind === 'hub' && c.recording && c.motionEnabled)
      ? 'cameras'
      : null;
  const eventCameras = useMemo(
    () => (cameras.data ?? []).filter((c) => c.eventsCameraId !== '').sort((a, b) => naturalCompare(a.name, b.name)),
    [cameras.data],
  );

  const from = day.getTime();
  const to = new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1).getTime() - 1000;
  const results = useData(async () => {
    const q = new URLSearchParams({ pageNumber: String(pageNumber), pageSize: String(PAGE_SIZE), dateFrom: filterTime(from, format), dateTo: filterTime(to, format) });
    for (const id of selected) q.append('cameraId', id);
    return get<AssetEventPage>(`/results/paged?${q}`);
  }, [from, selected.join(','), pageNumber, format]);
  // Results whose recordings were deleted here; the cloud may still list them.
  const [gone, setGone] = useState<Set<string>>(new Set());
  const items = useMemo(
    () => [...(results.data?.items ?? [])].filter((r) => !gone.has(r.resultId)).sort((a, b) => b.time - a.time),
    [results.data, gone],
  );

  const shiftDay = (n: number) => {
    setDay(new Date(day.getFullYear(), day.getMonth(), day.getDate() + n));
    setPageNumber(1);
  };
  const isToday = isoDate(day) === isoDate(new Date());

  const download = async (ev: AssetEventDTO) => {
    setError(null);
    const id = (ev.assetIds ?? [])[0];
    if (!id) return;
    try {
      const res = await request('GET', `/assets/download-url?assetId=${encodeURIComponent(id)}`);
      const address = (await res.text()).trim();
      const a = document.createElement('a');
      try {
        const file = await fetch(address);
        if (!file.ok) throw new Error(String(file.status));
        a.href = URL.createObjectURL(await file.blob());
      } catch {
        // The store may not allow this page to read the file itself: let the browser fetch it.
        a.href = address;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
      }
      a.download = clipFileName(ev.name ?? '', new Date(ev.time));
      a.click();
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const remove = async (ev: AssetEventDTO) => {
    setError(null);
    try {
      for (const id of ev.assetIds ?? []) await del(`/assets/${encodeURIComponent(id)}`);
      setGone(new Set([...gone, ev.resultId]));
      results.reload();
    } catch (err) {
      setError((err as Error).message);
    }
  };

  return (
    <div class="page">
      <PageHeader title={t('eventsTitle')}>
        <div class="pager">
          <button class="icon-button" onClick={() => shiftDay(-1)} aria-label={t('previousDay')}>
            <Icon name="left" />
          </button>
          <input
            type="date"
            value={isoDate(day)}
            aria-label={t('day')}
            onChange={(e) => {
              const v = (e.target as HTMLInputElement).value;
              if (!v) return;
              const [y, m, d] = v.split('-').map(Number);
              setDay(new Date(y, m - 1, d));
              setPageNumber(1);
            }}
          />
          <button class="icon-button" onClick={() => shiftDay(1)} disabled={isToday} aria-label={t('nextDay')}>
            <Icon name="right" />
          </button>
        </div>
      </PageHeader>
      <div class="filter-chips" role="group" aria-label={t('cameraFilter')}>
        <button class={classes('chip', selected.length === 0 && 'active')} onClick={() => { setSelected([]); setPageNumber(1); }}>{t('allCameras')}</button>
        {eventCameras.map((c) => {
          const on = selected.includes(c.eventsCameraId);
          return (
            <button
              class={classes('chip', on && 'active')}
              aria-pressed={on}
              onClick={() => {
                setSelected(on ? selected.filter((s) => s !== c.eventsCameraId) : [...selected, c.eventsCameraId]);
                setPageNumber(1);
              }}
            >
              {c.name}
            </button>
          );
        })}
      </div>
      {error && <Notice kind="error">{error}</Notice>}
      {results.error && <Notice kind="error">{results.error.message}</Notice>}
      <div class="timeline-bar">
        <span class="muted">{t('timeline')}</span>
        <button class="icon-button" onClick={() => setZoom(Math.max(1, zoom / 2))} disabled={zoom <= 1} aria-label={t('zoomOut')}>
          <Icon name="zoomOut" size={18} />
        </button>
        <span>{zoom}×</span>
        <button class="icon-button" onClick={() => setZoom(Math.min(16, zoom * 2))} disabled={zoom >= 16} aria-label={t('zoomIn')}>
          <Icon name="zoomIn" size={18} />
        </button>
      </div>
      <div class="timeline" aria-label={t('timeline')}>
        <div class="timeline-track" style={{ width: `${zoom * 100}%` }}>
          {Array.from({ length: 25 }, (_, h) => (
            <span class="hour" style={{ left: `${(h / 24) * 100}%` }}>
              {h % Math.max(1, Math.round(4 / zoom)) === 0 && h < 24 ? formatTime(from + h * 3600000, format) : ''}
            </span>
          ))}
          {items.map((ev) => (
            <button
              class={classes('mark', ev.status.toLowerCase())}
              style={{
                left: `${Math.max(0, Math.min(100, ((ev.time - from) / 86400000) * 100))}%`,
                width: `max(3px, ${(Math.max(ev.duration, 0) / 86400000) * 100}%)`,
              }}
              title={`${formatTime(ev.time, format, true)} ${resultLabel(ev.status)}`}
              onClick={() => setPlaying(ev)}
            />
          ))}
        </div>
      </div>
      {results.loading && !results.data ? (
        <Spinner />
      ) : items.length === 0 ? (
        <div class="empty" data-testid="events-empty">
          <p>{t('noEvents')}</p>
          {blocker === 'off' && (
            <>
              <p>{t('eventsRecordingOff')}</p>
              <button class="button" onClick={() => navigate('/settings')}>{t('navSettings')}</button>
            </>
          )}
          {blocker === 'cameras' && (
            <>
              <p>{t('eventsNeedCameras')}</p>
              <button class="button" onClick={() => navigate('/cameras')}>{t('goToCameras')}</button>
            </>
          )}
        </div>
      ) : (
        <ul class="card-list events">
          {items.map((ev) => (
            <EventRow ev={ev} format={format} onPlay={() => setPlaying(ev)} onDownload={() => download(ev)} onDelete={() => remove(ev)} />
          ))}
        </ul>
      )}
      {results.data && results.data.totalPages > 1 && (
        <div class="pager center">
          <button class="icon-button" disabled={pageNumber <= 1} onClick={() => setPageNumber(pageNumber - 1)} aria-label={t('previousPage')}>
            <Icon name="left" />
          </button>
          <span>{t('pageOf', { page: pageNumber, pages: results.data.totalPages })}</span>
          <button class="icon-button" disabled={pageNumber >= results.data.totalPages} onClick={() => setPageNumber(pageNumber + 1)} aria-label={t('nextPage')}>
            <Icon name="right" />
          </button>
        </div>
      )}
      {playing && (
        <ClipDialog ev={playing} camera={cameraOf(playing, cameras.data ?? [])} onClose={() => setPlaying(null)} onDownload={() => download(playing)} />
      )}
    </div>
  );
}

// The name of the camera an event was recorded by (its metadata names the
// camera by the id the events filter uses); empty when unknown.
function cameraOf(ev: AssetEventDTO, cameras: AccountCameraDTO[]): string {
  let id = '';
  try {
    const meta = ev.metadata ? JSON.parse(ev.metadata) : null;
    if (meta && typeof meta.cameraId === 'string') id = meta.cameraId;
  } catch {
    // Not JSON: no camera named.
  }
  return id === '' ? '' : (cameras.find((c) => c.eventsCameraId === id)?.name ?? '');
}

function EventRow(props: { ev: AssetEventDTO; format: string; onPlay: () => void; onDownload: () => void; onDelete: () => void }) {
  const ev = props.ev;
  const thumb = useImage(ev.thumbnailUrl && ev.thumbnailUrl.startsWith('/api/') ? ev.thumbnailUrl : null);
  const [confirm, setConfirm] = useState(false);
  return (
    <li class="card event-row" data-testid="event-row" data-result-id={ev.resultId}>
      <button class="thumb" onClick={props.onPlay} aria-label={t('play')}>
        {thumb ? <img src={thumb} alt="" /> : ev.thumbnailUrl && !ev.thumbnailUrl.startsWith('/') ? <img src={ev.thumbnailUrl} alt="" /> : <Icon name="play" size={24} />}
      </button>
      <div class="grow">
        <div class="row-title">
          <span class={classes('label', ev.status.toLowerCase())}>{resultLabel(ev.status)}</span> {ev.name}
        </div>
        <div class="muted">
          {formatTime(ev.time, props.format, true)} · {Math.round(ev.duration / 1000)} s
        </div>
      </div>
      <div class="row-actions">
        <button class="icon-button" onClick={props.onPlay} aria-label={t('play')} title={t('play')}>
          <Icon name="play" size={18} />
        </button>
        <button class="icon-button" onClick={props.onDownload} disabled={(ev.assetIds ?? []).length === 0} aria-label={t('download')} title={t('download')}>
          <Icon name="download" size={18} />
        </button>
        <button class="icon-button" onClick={() => setConfirm(true)} disabled={(ev.assetIds ?? []).length === 0} aria-label={t('delete')} title={t('delete')}>
          <Icon name="trash" size={18} />
        </button>
      </div>
      {confirm && (
        <ConfirmDialog
          title={t('deleteEvent')}
          body={t('deleteEventBody')}
          confirm={t('delete')}
          onConfirm={() => {
            setConfirm(false);
            props.onDelete();
          }}
          onCancel={() => setConfirm(false)}
        />
      )}
    </li>
  );
}

// What the dialog knows of the clip before it plays: its address and
// whether this browser said it cannot play its codec.
interface ClipSource { url: string; codec: string; playable: 'yes' | 'no' | 'unknown' }

// How much of a clip is read to find its codec (the movie header of a
// clip of minutes), and how long that may take before the player is tried
// without knowing.
const HEAD_BYTES = 512 * 1024;
const HEAD_WAIT_MS = 5000;

async function clipSource(ev: AssetEventDTO): Promise<ClipSource | null> {
  const id = (ev.assetIds ?? [])[0];
  if (!id) return null;
  const res = await request('GET', `/assets/download-url?assetId=${encodeURIComponent(id)}`);
  const url = (await res.text()).trim();
  if (!url) return null;
  const ctl = new AbortController();
  const timer = window.setTimeout(() => ctl.abort(), HEAD_WAIT_MS);
  let codec = '';
  try {
    codec = mp4VideoCodec(await clipHead(url, HEAD_BYTES, ctl.signal));
  } catch {
    // Not readable from this page, or too slow: the player finds out.
  } finally {
    window.clearTimeout(timer);
  }
  return { url, codec, playable: clipPlayable(codec) };
}

// Fields of the analysis as terms and their values; a record's fields
// nested under its term.
function AnalysisList(props: { fields: AnalysisField[] }) {
  return (
    <dl class="facts">
      {props.fields.map((f) => (
        <>
          <dt>{f.label}</dt>
          <dd>{f.fields ? <AnalysisList fields={f.fields} /> : f.value}</dd>
        </>
      ))}
    </dl>
  );
}

function ClipDialog(props: { ev: AssetEventDTO; camera: string; onClose: () => void; onDownload: () => void }) {
  const ev = props.ev;
  const played = useRef(false);
  // Read once: a fresh address for every notice would start the clip again.
  const clip = useData(() => clipSource(ev), [ev.resultId], false);
  const [failed, setFailed] = useState<number | null>(null);
  const analysis = ev.analysisResultJson ? analysisFields(ev.analysisResultJson, (b) => t(b ? 'yes' : 'no')) : null;
  const source = clip.data;
  // The browser said so before, or the player could not decode it.
  const cannotPlay = source && (source.playable === 'no' || failed === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED || failed === MediaError.MEDIA_ERR_DECODE);
  return (
    <Dialog title={`${resultLabel(ev.status)} · ${formatTime(ev.time, timeFormat(), true)}`} onClose={props.onClose} wide>
      {clip.loading ? (
        <Spinner />
      ) : clip.error || !source ? (
        <Notice kind="error">{t('clipUnavailable')}</Notice>
      ) : cannotPlay || failed !== null ? (
        <div class="clip-unplayable" data-testid="clip-unplayable" data-codec={source.codec}>
          <Notice kind="error">
            {cannotPlay
              ? source.codec
                ? t('clipCannotPlay', { codec: codecName(source.codec) })
                : t('clipCannotPlayAny')
              : t('clipUnavailable')}
          </Notice>
          <button class="button primary" onClick={props.onDownload}>
            <Icon name="download" size={18} /> {t('downloadClip')}
          </button>
        </div>
      ) : (
        <video
          class="clip"
          src={source.url}
          controls
          autoplay
          onError={(e) => setFailed((e.currentTarget as HTMLVideoElement).error?.code ?? MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED)}
          onPlay={() => {
            if (played.current) return;
            played.current = true;
            track('recording_played', { has_ai_result: ev.status === 'Success' && !!ev.analysisResultJson });
          }}
        />
      )}
      <dl class="facts clip-details" data-testid="clip-details">
        {props.camera && (<><dt>{t('clipCamera')}</dt><dd>{props.camera}</dd></>)}
        <dt>{t('clipTime')}</dt>
        <dd>{formatTime(ev.time, timeFormat(), true)}</dd>
        {ev.duration > 0 && (<><dt>{t('clipLength')}</dt><dd>{Math.round(ev.duration / 1000)} s</dd></>)}
        {ev.size > 0 && (<><dt>{t('clipSize')}</dt><dd>{formatBytes(ev.size)}</dd></>)}
      </dl>
      {analysis && (
        <section class="analysis" data-testid="clip-analysis">
          <h3>{t('clipAnalysis')}</h3>
          {'fields' in analysis ? <AnalysisList fields={analysis.fields} /> : <p>{analysis.text}</p>}
        </section>
      )}
    </Dialog>
  );
}

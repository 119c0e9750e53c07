import { useMemo, useState } from 'preact/hooks';
import { del, get } from '../api';
import { t, tn } from '../i18n';
import { useData, useImage } from '../hooks';
import { navigate } from '../router';
import type { AccountCameraDTO, DeviceDTO } from '../types';
import { whyNotLive } from '../streamStatus';
import { ConfirmDialog, Notice, PageHeader, Spinner } from '../components/ui';
import { Icon } from '../components/Icon';
import { AddCameraWizard } from './AddCamera';
import { classes, naturalCompare } from '../util';

export interface CameraSection {
  key: string;
  title: string;
  cameras: AccountCameraDTO[];
  hubs?: { name: string; cameras: AccountCameraDTO[] }[];
}

const byName = (a: AccountCameraDTO, b: AccountCameraDTO) => naturalCompare(a.name, b.name);

// This hub, other hubs (by hub name), mobile cameras, then everything else.
export function cameraSections(cameras: AccountCameraDTO[]): CameraSection[] {
  const hub = cameras.filter((c) => c.kind === 'hub').sort(byName);
  const remote = cameras.filter((c) => c.kind === 'remoteHub').sort(byName);
  const mobile = cameras.filter((c) => c.kind === 'mobileCamera').sort(byName);
  const other = cameras.filter((c) => !['hub', 'remoteHub', 'mobileCamera'].includes(c.kind)).sort(byName);
  const hubNames = [...new Set(remote.map((c) => c.hubName ?? ''))].sort(naturalCompare);
  return [
    { key: 'hub', title: t('sectionThisHub'), cameras: hub },
    {
      key: 'remoteHub',
      title: t('sectionOtherHubs'),
      cameras: remote,
      hubs: hubNames.map((name) => ({ name: name || t('unnamedHub'), cameras: remote.filter((c) => (c.hubName ?? '') === name) })),
    },
    { key: 'mobileCamera', title: t('sectionMobile'), cameras: mobile },
    { key: 'other', title: t('sectionIP'), cameras: other },
  ];
}

function Thumbnail(props: { cam: AccountCameraDTO }) {
  const src = useImage(props.cam.thumbnailUrl || null);
  return <div class="thumb">{src ? <img src={src} alt="" /> : <Icon name="cameras" size={28} />}</div>;
}

// `device`: the device record, with its word on how the hub's pull fares and
// whether the camera answers where it is stored.
function CameraRow(props: { cam: AccountCameraDTO; device?: DeviceDTO; onDelete: (c: AccountCameraDTO) => void }) {
  const c = props.cam;
  const online = c.status === 'online';
  const streamStatus = props.device?.streamStatus;
  // The two reads may pass each other: an online row says why only when the
  // camera is live but cannot be shown.
  const why =
    c.kind === 'hub' && (!online || streamStatus === 'unsupported_codec' || streamStatus === 'no_video') ? whyNotLive(streamStatus) : null;
  const unreached = c.kind === 'hub' ? props.device?.unreachedAddress : undefined;
  return (
    <li class="card camera-row" data-testid="camera-row">
      <Thumbnail cam={c} />
      <div class="camera-info">
        <div class="row-title">{c.name}</div>
        <div class="camera-meta">
          <span class={classes('status', c.status)}>
            <span class="dot" /> {online ? t('online') : c.status === 'offline' ? t('offline') : t('unknown')}
          </span>
          <span class={classes('flag', c.recording && 'on')} title={t('recording')}>
            <Icon name="record" size={14} /> {t('recording')}: {c.recording ? t('on') : t('off')}
          </span>
          <span class={classes('flag', c.motionEnabled && 'on')} title={t('motion')}>
            <Icon name="motion" size={14} /> {t('motion')}: {c.motionEnabled ? t('on') : t('off')}
          </span>
          <span class={classes('flag', c.aiEnabled && 'on')} title={t('ai')}>
            <Icon name="ai" size={14} /> {t('ai')}: {c.aiEnabled ? t('on') : t('off')}
          </span>
          <span class="flag">{tn('inGroups', (c.groupIds ?? []).length)}</span>
          {online && c.batteryPercentage !== undefined && (
            <span class="flag">
              <Icon name={c.isCharging ? 'bolt' : 'battery'} size={14} /> {c.batteryPercentage} %{c.isCharging ? ` ${t('charging')}` : ''}
            </span>
          )}
          {online && c.viewerCount !== undefined && (
            <span class="flag">
              <Icon name="eye" size={14} /> {t('viewers', { count: c.viewerCount })}
            </span>
          )}
        </div>
        {why && <div class="hint" data-testid="camera-why">{t(why)}</div>}
        {unreached && <div class="hint" data-testid="camera-unreached">{t('addressNotReached', { address: unreached })}</div>}
        {c.kind === 'hub' && c.motionEnabled && !c.recording && (
          // Motion is watched, but clips are cut only from recorded video.
          <div class="hint" data-testid="clips-hint">{t('clipsNeedRecording')}</div>
        )}
      </div>
      <div class="row-actions">
        <button class="icon-button" onClick={() => navigate(`/live/${encodeURIComponent(c.channelId)}`)} aria-label={t('watchLive')} title={t('watchLive')}>
          <Icon name="play" size={18} />
        </button>
        {c.kind === 'hub' && (
          <button class="icon-button" onClick={() => navigate(`/cameras/configure?channelId=${encodeURIComponent(c.channelId)}`)} aria-label={t('configure')} title={t('configure')}>
            <Icon name="settings" size={18} />
          </button>
        )}
        {c.kind === 'hub' && (
          <button class="icon-button" onClick={() => props.onDelete(c)} aria-label={t('deleteCamera')} title={t('deleteCamera')}>
            <Icon name="trash" size={18} />
          </button>
        )}
      </div>
    </li>
  );
}

export function CamerasPage() {
  const cameras = useData(() => get<AccountCameraDTO[]>('/cameras/account'));
  // Why a camera of this hub is not live, or not where it is stored, from its device record.
  const devices = useData(() => get<DeviceDTO[]>('/devices'));
  const byDevice = useMemo(() => new Map((devices.data ?? []).map((d) => [d.id, d])), [devices.data]);
  const [search, setSearch] = useState('');
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<AccountCameraDTO | null>(null);
  const [error, setError] = useState<string | null>(null);

  const filtered = useMemo(() => {
    const needle = search.trim().toLowerCase();
    const all = cameras.data ?? [];
    return needle === '' ? all : all.filter((c) => c.name.toLowerCase().includes(needle));
  }, [cameras.data, search]);
  const sections = cameraSections(filtered);

  const removeDevice = async (c: AccountCameraDTO) => {
    setError(null);
    try {
      await del(`/devices/${encodeURIComponent(c.deviceId)}`);
      cameras.reload();
      devices.reload();
    } catch (err) {
      setError((err as Error).message);
    }
    setDeleting(null);
  };

  return (
    <div class="page">
      <PageHeader title={t('camerasTitle')}>
        <label class="search">
          <Icon name="search" size={16} />
          <input type="search" placeholder={t('searchCameras')} aria-label={t('searchCameras')} value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
        </label>
        <button class="button primary" onClick={() => setAdding(true)}>
          <Icon name="plus" size={16} /> {t('addCamera')}
        </button>
      </PageHeader>
      {error && <Notice kind="error">{error}</Notice>}
      {cameras.error && <Notice kind="error">{t('loadFailed')}</Notice>}
      {cameras.loading && !cameras.data ? (
        <Spinner />
      ) : (
        sections.map((section) =>
          section.cameras.length === 0 ? null : (
            <section class="camera-section" data-section={section.key}>
              <h2>{section.title}</h2>
              {section.hubs ? (
                section.hubs.map((h) => (
                  <div class="hub-group">
                    <h3>{h.name}</h3>
                    <ul class="card-list">{h.cameras.map((c) => <CameraRow cam={c} device={byDevice.get(c.deviceId)} onDelete={setDeleting} />)}</ul>
                  </div>
                ))
              ) : (
                <ul class="card-list">{section.cameras.map((c) => <CameraRow cam={c} device={byDevice.get(c.deviceId)} onDelete={setDeleting} />)}</ul>
              )}
            </section>
          ),
        )
      )}
      {cameras.data && filtered.length === 0 && (
        <div class="empty">
          {search ? (
            t('noSearchMatch')
          ) : (
            <>
              <p>{t('noCameras')}</p>
              <button class="button primary" onClick={() => setAdding(true)}>
                <Icon name="plus" size={16} /> {t('addCamera')}
              </button>
            </>
          )}
        </div>
      )}
      {adding && (
        <AddCameraWizard
          onClose={(added) => {
            setAdding(false);
            if (added) {
              cameras.reload();
              devices.reload();
            }
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={t('deleteCamera')}
          body={t('deleteCameraBody', { name: deleting.name })}
          confirm={t('delete')}
          onConfirm={() => removeDevice(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}

import { useEffect, useMemo, useState } from 'preact/hooks';
import { get } from '../api';
import { t } from '../i18n';
import { useData } from '../hooks';
import { navigate, query, useLocation } from '../router';
import { load, save } from '../storage';
import type { AccountCameraDTO, GroupDTO } from '../types';
import { LivePlayer } from '../components/LivePlayer';
import { Icon } from '../components/Icon';
import { BackButton, Notice, PageHeader, Spinner } from '../components/ui';
import { naturalCompare } from '../util';

const gridSizes = [1, 4, 9, 16];

export function sortCameras(list: AccountCameraDTO[]): AccountCameraDTO[] {
  return [...list].sort((a, b) => naturalCompare(a.name, b.name));
}

// A wall of live tiles with pages to step through; the grid size is kept per source.
export function LiveWall(props: { cameras: AccountCameraDTO[]; sourceKey: string; quality?: 'hd' | 'sd' }) {
  const storageKey = `live.grid.${props.sourceKey}`;
  const [grid, setGrid] = useState<number>(() => {
    const stored = load<number>(storageKey);
    return stored !== null && gridSizes.includes(stored) ? stored : 4;
  });
  const [page, setPage] = useState(0);
  useEffect(() => {
    const stored = load<number>(storageKey);
    setGrid(stored !== null && gridSizes.includes(stored) ? stored : 4);
    setPage(0);
  }, [storageKey]);
  const pages = Math.max(1, Math.ceil(props.cameras.length / grid));
  const shown = props.cameras.slice(page * grid, page * grid + grid);
  useEffect(() => {
    if (page >= pages) setPage(pages - 1);
  }, [pages]);
  const cols = Math.sqrt(grid);
  return (
    <div class="wall">
      <div class="wall-bar">
        <div class="segmented" role="group" aria-label={t('gridSize')}>
          {gridSizes.map((n) => (
            <button
              class={n === grid ? 'active' : ''}
              aria-pressed={n === grid}
              onClick={() => {
                setGrid(n);
                setPage(0);
                save(storageKey, n);
              }}
            >
              {n}
            </button>
          ))}
        </div>
        {pages > 1 && (
          <div class="pager">
            <button class="icon-button" disabled={page === 0} onClick={() => setPage(page - 1)} aria-label={t('previousPage')}>
              <Icon name="left" />
            </button>
            <span>{t('pageOf', { page: page + 1, pages })}</span>
            <button class="icon-button" disabled={page >= pages - 1} onClick={() => setPage(page + 1)} aria-label={t('nextPage')}>
              <Icon name="right" />
            </button>
          </div>
        )}
      </div>
      {props.cameras.length === 0 ? (
        <div class="empty">
          <p>{t('noLiveCameras')}</p>
          <button class="button" onClick={() => navigate('/cameras')}>{t('goToCameras')}</button>
        </div>
      ) : (
        <div class="grid" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
          {shown.map((cam) => (
            <div class="tile" key={cam.channelId}>
              <LivePlayer
                channelId={cam.channelId}
                name={cam.name}
                deviceId={cam.kind === 'hub' ? cam.deviceId : undefined}
                quality={props.quality ?? (grid > 4 ? 'sd' : 'hd')}
                onOpen={() => navigate(`/live/${encodeURIComponent(cam.channelId)}`)}
              />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function LivePage() {
  const loc = useLocation();
  const source = query(loc.search, 'source') ?? 'hub';
  const cameras = useData(() => get<AccountCameraDTO[]>('/cameras/account'));
  const groups = useData(() => get<GroupDTO[]>('/groups'));

  const list = useMemo(() => {
    const all = cameras.data ?? [];
    if (source === 'all') return sortCameras(all);
    if (source.startsWith('group:')) {
      const group = (groups.data ?? []).find((g) => g.id === source.slice(6));
      const byId = new Map(all.map((c) => [c.channelId, c]));
      return (group?.channelIds ?? []).map((id) => byId.get(id)).filter((c): c is AccountCameraDTO => !!c);
    }
    return sortCameras(all.filter((c) => c.kind === 'hub'));
  }, [cameras.data, groups.data, source]);
  const group = source.startsWith('group:') ? (groups.data ?? []).find((g) => g.id === source.slice(6)) : undefined;

  return (
    <div class="page">
      <PageHeader title={t('liveTitle')}>
        <label class="inline-field">
          <span>{t('liveSource')}</span>
          <select
            value={source}
            onChange={(e) => navigate(`/live?source=${encodeURIComponent((e.target as HTMLSelectElement).value)}`, { replace: true })}
          >
            <option value="hub">{t('sourceThisHub')}</option>
            <option value="all">{t('sourceAll')}</option>
            {(groups.data ?? []).map((g) => (
              <option value={`group:${g.id}`}>{t('sourceGroup', { name: g.name })}</option>
            ))}
          </select>
        </label>
      </PageHeader>
      {cameras.error && <Notice kind="error">{t('loadFailed')}</Notice>}
      {cameras.loading && !cameras.data ? <Spinner /> : <LiveWall cameras={list} sourceKey={source} quality={group ? (group.preferHDStream ? 'hd' : 'sd') : undefined} />}
    </div>
  );
}

export function LiveOnePage(props: { channelId: string }) {
  const cameras = useData(() => get<AccountCameraDTO[]>('/cameras/account'));
  const cam = (cameras.data ?? []).find((c) => c.channelId === props.channelId);
  return (
    <div class="page">
      <PageHeader title={cam?.name ?? t('liveTitle')}>
        <BackButton onClick={() => navigate('/live')} />
      </PageHeader>
      <LivePlayer channelId={props.channelId} name={cam?.name ?? props.channelId} deviceId={cam?.kind === 'hub' ? cam.deviceId : undefined} large />
    </div>
  );
}

import { useState } from 'preact/hooks';
import { ApiError, del, get, post, put } from '../api';
import { t, tn } from '../i18n';
import { useData } from '../hooks';
import { navigate } from '../router';
import type { AccountCameraDTO, GroupDTO, GroupInputDTO } from '../types';
import { BackButton, ConfirmDialog, Dialog, Field, Notice, PageHeader, Spinner, Switch } from '../components/ui';
import { GroupIcon, groupColorNames, groupColors, groupIconNames, groupIcons } from '../components/groupArt';
import { Icon } from '../components/Icon';
import { LiveWall } from './Live';
import { cameraSections } from './Cameras';

export function GroupsPage() {
  const groups = useData(() => get<GroupDTO[]>('/groups'));
  const cameras = useData(() => get<AccountCameraDTO[]>('/cameras/account'));
  const [editing, setEditing] = useState<{ id: string | null; input: GroupInputDTO } | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<GroupDTO | null>(null);
  const [error, setError] = useState<string | null>(null);

  const openNew = () =>
    setEditing({ id: null, input: { name: '', icon: groupIconNames[0], color: groupColorNames[0], preferHDStream: false, channelIds: [] } });
  const toInput = (g: GroupDTO): GroupInputDTO => ({
    name: g.name,
    icon: g.icon || groupIconNames[0],
    color: g.color || groupColorNames[0],
    preferHDStream: g.preferHDStream,
    channelIds: [...(g.channelIds ?? [])],
  });
  const duplicate = async (g: GroupDTO) => {
    setError(null);
    try {
      await post('/groups', { ...toInput(g), name: t('copyOf', { name: g.name }).slice(0, 64) });
      groups.reload();
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const remove = async (g: GroupDTO) => {
    setError(null);
    try {
      await del(`/groups/${encodeURIComponent(g.id)}`);
      groups.reload();
    } catch (err) {
      setError((err as Error).message);
    }
    setConfirmDelete(null);
  };

  return (
    <div class="page">
      <PageHeader title={t('groupsTitle')}>
        <button class="button primary" onClick={openNew}>
          <Icon name="plus" size={16} /> {t('newGroup')}
        </button>
      </PageHeader>
      {error && <Notice kind="error">{error}</Notice>}
      {groups.loading && !groups.data ? (
        <Spinner />
      ) : (groups.data ?? []).length === 0 ? (
        <div class="empty">
          <p>{t('noGroups')}</p>
          <button class="button primary" onClick={openNew}>
            <Icon name="plus" size={16} /> {t('newGroup')}
          </button>
        </div>
      ) : (
        <ul class="card-list">
          {(groups.data ?? []).map((g) => (
            <li class="card row" data-testid="group-row">
              <button class="row-main" onClick={() => navigate(`/groups/${encodeURIComponent(g.id)}`)}>
                <GroupIcon icon={g.icon} color={g.color} />
                <span class="row-title">{g.name}</span>
                <span class="muted">{tn('cameraCount', (g.channelIds ?? []).length)}</span>
              </button>
              <div class="row-actions">
                <button class="icon-button" onClick={() => setEditing({ id: g.id, input: toInput(g) })} aria-label={t('edit')} title={t('edit')}>
                  <Icon name="edit" size={18} />
                </button>
                <button class="icon-button" onClick={() => duplicate(g)} aria-label={t('duplicate')} title={t('duplicate')}>
                  <Icon name="duplicate" size={18} />
                </button>
                <button class="icon-button" onClick={() => setConfirmDelete(g)} aria-label={t('delete')} title={t('delete')}>
                  <Icon name="trash" size={18} />
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {editing && (
        <GroupEditor
          id={editing.id}
          initial={editing.input}
          cameras={cameras.data ?? []}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            groups.reload();
          }}
        />
      )}
      {confirmDelete && (
        <ConfirmDialog
          title={t('deleteGroup')}
          body={t('deleteGroupBody', { name: confirmDelete.name })}
          confirm={t('delete')}
          onConfirm={() => remove(confirmDelete)}
          onCancel={() => setConfirmDelete(null)}
        />
      )}
    </div>
  );
}

function GroupEditor(props: { id: string | null; initial: GroupInputDTO; cameras: AccountCameraDTO[]; onClose: () => void; onSaved: () => void }) {
  const [input, setInput] = useState<GroupInputDTO>(props.initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [dragIndex, setDragIndex] = useState<number | null>(null);
  const byId = new Map(props.cameras.map((c) => [c.channelId, c]));
  const valid = input.name.trim() !== '' && input.channelIds.length > 0;

  const toggle = (id: string) =>
    setInput({ ...input, channelIds: input.channelIds.includes(id) ? input.channelIds.filter((c) => c !== id) : [...input.channelIds, id] });
  const move = (from: number, to: number) => {
    if (to < 0 || to >= input.channelIds.length || from === to) return;
    const ids = [...input.channelIds];
    const [id] = ids.splice(from, 1);
    ids.splice(to, 0, id);
    setInput({ ...input, channelIds: ids });
  };
  const saveGroup = async () => {
    if (!valid) {
      setError(input.name.trim() === '' ? t('groupNameRequired') : t('groupCameraRequired'));
      return;
    }
    setBusy(true);
    setError(null);
    const body = { ...input, name: input.name.trim() };
    try {
      if (props.id) await put(`/groups/${encodeURIComponent(props.id)}`, body);
      else await post('/groups', body);
      props.onSaved();
    } catch (err) {
      setError(err instanceof ApiError && err.code === 'unknown_camera' ? t('groupUnknownCamera') : (err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      title={props.id ? t('editGroup') : t('newGroup')}
      onClose={props.onClose}
      wide
      actions={
        <>
          <button class="button" onClick={props.onClose}>{t('cancel')}</button>
          <button class="button primary" disabled={!valid || busy} onClick={saveGroup}>{t('save')}</button>
        </>
      }
    >
      {error && <Notice kind="error">{error}</Notice>}
      <Field label={t('groupName')}>
        <input value={input.name} maxLength={64} onInput={(e) => setInput({ ...input, name: (e.target as HTMLInputElement).value })} />
      </Field>
      <fieldset class="picker">
        <legend>{t('groupIcon')}</legend>
        <div class="icon-grid">
          {groupIconNames.map((name) => (
            <button
              class={name === input.icon ? 'pick active' : 'pick'}
              aria-pressed={name === input.icon}
              aria-label={name}
              title={name}
              onClick={() => setInput({ ...input, icon: name })}
            >
              <svg width={20} height={20} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
                <path d={groupIcons[name]} />
              </svg>
            </button>
          ))}
        </div>
      </fieldset>
      <fieldset class="picker">
        <legend>{t('groupColor')}</legend>
        <div class="color-grid">
          {groupColorNames.map((name) => (
            <button
              class={name === input.color ? 'swatch active' : 'swatch'}
              style={{ background: groupColors[name] }}
              aria-pressed={name === input.color}
              aria-label={name}
              title={name}
              onClick={() => setInput({ ...input, color: name })}
            />
          ))}
        </div>
      </fieldset>
      <Switch checked={input.preferHDStream} onChange={(v) => setInput({ ...input, preferHDStream: v })} label={t('preferHD')} />
      <div class="two-col">
        <div>
          <h3>{t('availableCameras')}</h3>
          {cameraSections(props.cameras).map((section) =>
            section.cameras.length === 0 ? null : (
              <div class="pick-section">
                <h4>{section.title}</h4>
                {section.cameras.map((c) => (
                  <label class="check">
                    <input type="checkbox" checked={input.channelIds.includes(c.channelId)} onChange={() => toggle(c.channelId)} />
                    {c.name}
                  </label>
                ))}
              </div>
            ),
          )}
        </div>
        <div>
          <h3>{t('groupOrder')}</h3>
          {input.channelIds.length === 0 && <p class="muted">{t('groupCameraRequired')}</p>}
          <ol class="order-list">
            {input.channelIds.map((id, i) => (
              <li
                draggable
                tabIndex={0}
                class={dragIndex === i ? 'dragging' : ''}
                onDragStart={() => setDragIndex(i)}
                onDragOver={(e) => e.preventDefault()}
                onDrop={(e) => {
                  e.preventDefault();
                  if (dragIndex !== null) move(dragIndex, i);
                  setDragIndex(null);
                }}
                onDragEnd={() => setDragIndex(null)}
                onKeyDown={(e) => {
                  if (e.key === 'ArrowUp') {
                    e.preventDefault();
                    move(i, i - 1);
                  } else if (e.key === 'ArrowDown') {
                    e.preventDefault();
                    move(i, i + 1);
                  }
                }}
                aria-label={t('reorderHint', { name: byId.get(id)?.name ?? id })}
              >
                <Icon name="drag" size={16} />
                <span class="grow">{byId.get(id)?.name ?? id}</span>
                <button class="icon-button" onClick={() => move(i, i - 1)} disabled={i === 0} aria-label={t('moveUp')}>
                  <Icon name="up" size={16} />
                </button>
                <button class="icon-button" onClick={() => move(i, i + 1)} disabled={i === input.channelIds.length - 1} aria-label={t('moveDown')}>
                  <Icon name="down" size={16} />
                </button>
              </li>
            ))}
          </ol>
        </div>
      </div>
    </Dialog>
  );
}

export function GroupLivePage(props: { id: string }) {
  const groups = useData(() => get<GroupDTO[]>('/groups'));
  const cameras = useData(() => get<AccountCameraDTO[]>('/cameras/account'));
  const group = (groups.data ?? []).find((g) => g.id === props.id);
  const byId = new Map((cameras.data ?? []).map((c) => [c.channelId, c]));
  const list = (group?.channelIds ?? []).map((id) => byId.get(id)).filter((c): c is AccountCameraDTO => !!c);
  return (
    <div class="page">
      <PageHeader title={group?.name ?? t('groupsTitle')}>
        <BackButton onClick={() => navigate('/groups')} />
      </PageHeader>
      {groups.loading && !groups.data ? (
        <Spinner />
      ) : !group ? (
        <Notice kind="error">{t('groupNotFound')}</Notice>
      ) : (
        <LiveWall cameras={list} sourceKey={`group:${group.id}`} quality={group.preferHDStream ? 'hd' : 'sd'} />
      )}
    </div>
  );
}

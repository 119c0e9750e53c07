import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post, put, refusal } from '../api';
import { language, languages, loadLanguage, t, tn, type Language, type MessageKey } from '../i18n';
import { useData } from '../hooks';
import { configStore, pushedStatusCount, updateStatusStore, userStore } from '../session';
import { Keys, save } from '../storage';
import { useStore } from '../store';
import { applyTheme, storedTheme, type Theme } from '../theme';
import type {
  BuildInfoDTO,
  ClipRendersDTO,
  ConfigDTO,
  EventRecordingConfigDTO,
  EventStorageDTO,
  FrameCaptureConfigDTO,
  FrameProcessingConfigDTO,
  UpdateInfoDTO,
  UserDTO,
} from '../types';
import { Field, Notice, PageHeader, Spinner, Switch, Tabs } from '../components/ui';
import { Icon } from '../components/Icon';
import { useUnsavedChanges } from '../components/unsaved';
import { formatBytes, formatSpan, onFresh } from '../util';

const pad = (n: number) => String(n).padStart(2, '0');

// The updater's statuses as the user reads them.
const statusText: Record<string, MessageKey> = {
  idle: 'updIdle',
  checking: 'updChecking',
  up_to_date: 'updUpToDate',
  available: 'updAvailable',
  downloading: 'updDownloading',
  verifying: 'updVerifying',
  ready: 'updReady',
  installing: 'updInstalling',
  restart_required: 'updRestartRequired',
  error: 'updError',
};

// A time of day ("HH:MM", 24-hour) picked in the user's own clock format;
// the browser's time field would follow the browser's locale instead.
function TimeOfDay(props: { value: string; format: string; disabled?: boolean; label: string; onChange: (v: string) => void }) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(props.value);
  const h = m ? Math.min(23, Number(m[1])) : 0;
  const min = m ? Math.min(59, Number(m[2])) : 0;
  const twelve = props.format === '12h';
  const pm = h >= 12;
  const set = (hh: number, mm: number) => props.onChange(`${pad(hh)}:${pad(mm)}`);
  const hours = twelve ? [12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] : Array.from({ length: 24 }, (_, i) => i);
  return (
    <div class="time-of-day" role="group" aria-label={props.label}>
      <select name="hour" aria-label={t('hour')} disabled={props.disabled} value={String(twelve ? h % 12 || 12 : h)} onChange={(e) => {
        const n = Number((e.target as HTMLSelectElement).value);
        set(twelve ? (n % 12) + (pm ? 12 : 0) : n, min);
      }}>
        {hours.map((n) => <option value={String(n)}>{pad(n)}</option>)}
      </select>
      <span aria-hidden="true">:</span>
      <select name="minute" aria-label={t('minute')} disabled={props.disabled} value={String(min)} onChange={(e) => set(h, Number((e.target as HTMLSelectElement).value))}>
        {Array.from({ length: 60 }, (_, i) => <option value={String(i)}>{pad(i)}</option>)}
      </select>
      {twelve && (
        <select name="meridiem" aria-label={t('meridiem')} disabled={props.disabled} value={pm ? 'PM' : 'AM'} onChange={(e) => set((h % 12) + ((e.target as HTMLSelectElement).value === 'PM' ? 12 : 0), min)}>
          <option value="AM">AM</option>
          <option value="PM">PM</option>
        </select>
      )}
    </div>
  );
}

type Tab = 'account' | 'security' | 'appearance' | 'system' | 'debug';
type Msg = { kind: 'error' | 'success'; text: string } | null;
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const errText = (err: unknown) => (err instanceof ApiError && !err.transport ? err.message : t('networkError'));

export function SettingsPage() {
  const [tab, setTab] = useState<Tab>('account');
  const tabs: { key: Tab; label: string }[] = [
    { key: 'account', label: t('tabAccount') },
    { key: 'security', label: t('tabSecurity') },
    { key: 'appearance', label: t('tabAppearance') },
    { key: 'system', label: t('tabSystem') },
    { key: 'debug', label: t('tabDebug') },
  ];
  return (
    <div class="page">
      <PageHeader title={t('settingsTitle')} />
      <Tabs tabs={tabs} active={tab} onSelect={setTab} />
      <div class="panel">
        {tab === 'account' && <AccountTab />}
        {tab === 'security' && <SecurityTab />}
        {tab === 'appearance' && <AppearanceTab />}
        {tab === 'system' && <SystemTab />}
        {tab === 'debug' && <DebugTab />}
      </div>
    </div>
  );
}

// A form over one record of the hub: a draft compared with what was loaded.
function useForm<T>(path: string) {
  const [stored, setStored] = useState<T | null>(null);
  const [draft, setDraft] = useState<T | null>(null);
  const [msg, setMsg] = useState<Msg>(null);
  useEffect(() => {
    get<T>(path)
      .then((v) => {
        setStored(v);
        setDraft(v);
      })
      .catch((err) => setMsg({ kind: 'error', text: errText(err) }));
  }, [path]);
  const dirty = stored !== null && draft !== null && !same(stored, draft);
  return { stored, setStored, draft, setDraft, msg, setMsg, dirty };
}

function AccountTab() {
  const f = useForm<UserDTO>('/users/profile');
  // The hub's refusal of one field, shown beside it.
  const [refused, setRefused] = useState<{ field: string; text: string } | null>(null);
  const saveProfile = async () => {
    if (!f.draft) return false;
    setRefused(null);
    try {
      const u = await put<UserDTO>('/users/profile', await onFresh(() => get<UserDTO>('/users/profile'), f.stored ?? f.draft, f.draft));
      f.setStored(u);
      f.setDraft(u);
      save(Keys.user, u);
      userStore.set(u);
      f.setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      const r = refusal(err);
      if (r && ['name', 'phoneNumber', 'address', 'city', 'country'].includes(r.field)) {
        setRefused(r);
        f.setMsg(null);
      } else {
        f.setMsg({ kind: 'error', text: errText(err) });
      }
      return false;
    }
  };
  useUnsavedChanges(f.dirty, saveProfile);
  if (!f.draft) return f.msg ? <Notice kind={f.msg.kind}>{f.msg.text}</Notice> : <Spinner />;
  const d = f.draft;
  const text = (key: 'name' | 'phoneNumber' | 'address' | 'city' | 'country', label: string) => (
    <Field label={label} error={refused?.field === key ? refused.text : null}>
      <input name={key} value={d[key] ?? ''} onInput={(e) => f.setDraft({ ...d, [key]: (e.target as HTMLInputElement).value })} />
    </Field>
  );
  return (
    <form onSubmit={(e) => { e.preventDefault(); saveProfile(); }}>
      {f.msg && <Notice kind={f.msg.kind}>{f.msg.text}</Notice>}
      <Field label={t('email')}>
        <input value={d.email} disabled />
      </Field>
      {text('name', t('fullName'))}
      {text('phoneNumber', t('phone'))}
      {text('address', t('postalAddress'))}
      <div class="form-grid">
        {text('city', t('city'))}
        {text('country', t('country'))}
      </div>
      {d.storage && (d.storage.usedMB !== undefined || d.storage.limitMB !== undefined) && (
        <p class="muted">{t('cloudStorage', { used: Math.round(d.storage.usedMB ?? 0), limit: Math.round(d.storage.limitMB ?? 0) })}</p>
      )}
      <button class="button primary" type="submit" disabled={!f.dirty}>{t('save')}</button>
    </form>
  );
}

function SecurityTab() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [msg, setMsg] = useState<Msg>(null);
  const [busy, setBusy] = useState(false);
  // The hub's refusal of the new password, shown beside it until it changes.
  const [refused, setRefused] = useState<string | null>(null);
  const problem = next === '' ? null : next.length < 6 ? t('passwordTooShort') : next === current ? t('passwordSame') : null;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (current === '' || next === '' || problem) return;
    setBusy(true);
    setMsg(null);
    try {
      await post('/auth/password/change', { currentPassword: current, newPassword: next });
      setCurrent('');
      setNext('');
      setMsg({ kind: 'success', text: t('passwordChanged') });
    } catch (err) {
      const r = refusal(err);
      if (r?.field === 'newPassword') setRefused(r.text);
      else setMsg({ kind: 'error', text: errText(err) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit} noValidate>
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      <Field label={t('currentPassword')}>
        <input type="password" autocomplete="current-password" value={current} onInput={(e) => setCurrent((e.target as HTMLInputElement).value)} />
      </Field>
      <Field label={t('newPassword')} hint={t('passwordRule')} error={problem ?? refused}>
        <input type="password" autocomplete="new-password" value={next} onInput={(e) => { setRefused(null); setNext((e.target as HTMLInputElement).value); }} />
      </Field>
      <button class="button primary" type="submit" disabled={busy || current === '' || next === '' || !!problem}>{t('changePassword')}</button>
    </form>
  );
}

function AppearanceTab() {
  const [theme, setTheme] = useState<Theme>(storedTheme());
  const [lang, setLang] = useState<Language>(language());
  const names: Record<Language, string> = { en: 'English', sr: 'Srpski' };
  return (
    <div class="stack">
      <fieldset class="picker">
        <legend>{t('theme')}</legend>
        <div class="segmented">
          {(['light', 'dark', 'system'] as Theme[]).map((th) => (
            <button class={th === theme ? 'active' : ''} aria-pressed={th === theme} onClick={() => { setTheme(th); applyTheme(th); }}>
              {t(th === 'light' ? 'themeLight' : th === 'dark' ? 'themeDark' : 'themeSystem')}
            </button>
          ))}
        </div>
      </fieldset>
      <Field label={t('language')}>
        <select
          name="language"
          value={lang}
          onChange={async (e) => {
            const l = (e.target as HTMLSelectElement).value as Language;
            await loadLanguage(l);
            setLang(l);
          }}
        >
          {languages.map((l) => (
            <option value={l}>{names[l]}</option>
          ))}
        </select>
      </Field>
    </div>
  );
}

function UpdatePanel() {
  const pushed = useStore(updateStatusStore);
  const [busy, setBusy] = useState<string | null>(null);
  const [msg, setMsg] = useState<Msg>(null);
  useEffect(() => {
    const seen = pushedStatusCount();
    get<UpdateInfoDTO>('/config/update-status')
      .then((s) => pushedStatusCount() === seen && updateStatusStore.set(s))
      .catch(() => undefined);
  }, []);
  const run = async (what: 'check' | 'download' | 'install') => {
    setBusy(what);
    setMsg(null);
    try {
      if (what === 'check') updateStatusStore.set(await post<UpdateInfoDTO>('/config/check-update'));
      else {
        const r = await post<{ message?: string }>(what === 'download' ? '/config/download-update' : '/config/install-update');
        setMsg({ kind: 'success', text: r?.message ?? t('done') });
        updateStatusStore.set(await get<UpdateInfoDTO>('/config/update-status'));
      }
    } catch (err) {
      setMsg({ kind: 'error', text: errText(err) });
    } finally {
      setBusy(null);
    }
  };
  const s = pushed;
  return (
    <section class="card">
      <h3>{t('updates')}</h3>
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      <dl class="facts" data-testid="update-status">
        <dt>{t('updateStatus')}</dt>
        <dd data-testid="update-status-value" data-status={s?.status ?? ''}>
          {s ? (statusText[s.status] ? t(statusText[s.status]) : s.status) : '—'}
        </dd>
        <dt>{t('currentVersion')}</dt>
        <dd>{s?.currentVersion || '—'}</dd>
        {s?.newVersion && (<><dt>{t('newVersion')}</dt><dd>{s.newVersion}</dd></>)}
        {s?.progress ? (<><dt>{t('progress')}</dt><dd>{s.progress} %</dd></>) : null}
        {s?.error && (<><dt>{t('error')}</dt><dd>{s.error}</dd></>)}
        {s?.managedBy && (<><dt>{t('managedBy')}</dt><dd>{s.managedBy}</dd></>)}
      </dl>
      <div class="page-actions">
        <button class="button" disabled={!!busy} onClick={() => run('check')}>{busy === 'check' ? t('checking') : t('checkUpdate')}</button>
        <button class="button" disabled={!!busy || s?.status !== 'available'} onClick={() => run('download')}>{t('downloadUpdate')}</button>
        {/* Installing needs a release downloaded and verified first. */}
        <button class="button primary" disabled={!!busy || s?.status !== 'ready'} onClick={() => run('install')}>{t('installUpdate')}</button>
      </div>
    </section>
  );
}

// The clips recorded but not yet made into files: how many, how late the
// oldest is, what they keep on disk and how many were given up.
function ClipRenders(props: { r: ClipRendersDTO }) {
  const { r } = props;
  return (
    <p data-testid="clip-renders">
      {r.waiting === 0 ? t('clipRendersNone') : tn('clipRendersWaiting', r.waiting, { late: formatSpan(r.oldestLateSeconds) })}
      {r.waiting > 0 && r.budgetBytes > 0 && <> {t('clipRendersKept', { size: formatBytes(r.waitingBytes), budget: formatBytes(r.budgetBytes) })}</>}
      {r.givenUp > 0 && <> {tn('clipRendersGivenUp', r.givenUp)}</>}
    </p>
  );
}

function StoragePanel() {
  const storage = useData(() => get<EventStorageDTO>('/system/storage/events'));
  const renders = useData(() => get<ClipRendersDTO>('/system/renders'));
  const [msg, setMsg] = useState<Msg>(null);
  const s = storage.data;
  return (
    <section class="card">
      <h3>{t('eventStorage')}</h3>
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      {storage.error && <Notice kind="error">{errText(storage.error)}</Notice>}
      {s && (
        <>
          <p>{tn('eventStorageSummary', s.count, { size: formatBytes(s.totalBytes) })}</p>
          {renders.data && <ClipRenders r={renders.data} />}
          <div class="path-row">
            <code>{s.path}</code>
            <button
              class="icon-button"
              aria-label={t('copyPath')}
              title={t('copyPath')}
              onClick={() => navigator.clipboard?.writeText(s.path).then(() => setMsg({ kind: 'success', text: t('copied') }), () => undefined)}
            >
              <Icon name="copy" size={18} />
            </button>
            <button
              class="icon-button"
              disabled={!s.canOpen}
              aria-label={t('openFolder')}
              title={s.canOpen ? t('openFolder') : s.cannotOpen === 'no_desktop' ? t('openFolderNoDesktop') : t('openFolderLocalOnly')}
              onClick={async () => {
                try {
                  await post('/system/storage/events/open');
                } catch (err) {
                  setMsg({ kind: 'error', text: errText(err) });
                }
              }}
            >
              <Icon name="folder" size={18} />
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function ReportPanel() {
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<Msg>(null);
  const send = async () => {
    setBusy(true);
    setMsg(null);
    try {
      const r = await post<{ reference: string }>('/support/logs', { note });
      setMsg({ kind: 'success', text: t('reportSent', { reference: r?.reference ?? '' }) });
      setNote('');
    } catch (err) {
      setMsg({ kind: 'error', text: err instanceof ApiError && err.status === 409 ? t('reportInProgress') : errText(err) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card">
      <h3>{t('reportProblem')}</h3>
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      <Field label={t('reportNote')} hint={tn('charsLeft', 4000 - [...note].length)}>
        <textarea rows={4} value={note} onInput={(e) => setNote([...(e.target as HTMLTextAreaElement).value].slice(0, 4000).join(''))} />
      </Field>
      <button class="button" disabled={busy} onClick={send}>{busy ? t('sending') : t('sendReport')}</button>
    </section>
  );
}

function SystemTab() {
  const f = useForm<ConfigDTO>('/config/');
  const build = useData(() => get<BuildInfoDTO>('/config/build-info'));
  const saveConfig = async () => {
    if (!f.draft) return false;
    try {
      const c = await put<ConfigDTO>('/config/', await onFresh(() => get<ConfigDTO>('/config/'), f.stored ?? f.draft, f.draft));
      f.setStored(c);
      f.setDraft(c);
      configStore.set(c);
      f.setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      f.setMsg({ kind: 'error', text: errText(err) });
      return false;
    }
  };
  useUnsavedChanges(f.dirty, saveConfig);
  const d = f.draft;
  return (
    <div class="stack">
      <section class="card">
        <h3>{t('general')}</h3>
        {f.msg && <Notice kind={f.msg.kind}>{f.msg.text}</Notice>}
        {!d ? (
          <Spinner />
        ) : (
          <form class="stack" onSubmit={(e) => { e.preventDefault(); saveConfig(); }}>
            <Field label={t('timeFormat')}>
              <select name="timeFormat" value={d.timeFormat} onChange={(e) => f.setDraft({ ...d, timeFormat: (e.target as HTMLSelectElement).value })}>
                <option value="24h">{t('time24')}</option>
                <option value="12h">{t('time12')}</option>
              </select>
            </Field>
            <Switch testId="auto-update" checked={d.autoUpdateEnabled} onChange={(v) => f.setDraft({ ...d, autoUpdateEnabled: v })} label={t('autoUpdates')} />
            <Field label={t('autoUpdateTime')}>
              <TimeOfDay value={d.autoUpdateTime} format={d.timeFormat} disabled={!d.autoUpdateEnabled} label={t('autoUpdateTime')} onChange={(v) => f.setDraft({ ...d, autoUpdateTime: v })} />
            </Field>
            <Switch checked={d.analyticsEnabled ?? true} onChange={(v) => f.setDraft({ ...d, analyticsEnabled: v })} label={t('analytics')} />
            <div>
              <button class="button primary" type="submit" disabled={!f.dirty}>{t('save')}</button>
            </div>
          </form>
        )}
      </section>
      <UpdatePanel />
      <section class="card">
        <h3>{t('buildInfo')}</h3>
        {build.data && (
          <dl class="facts">
            <dt>{t('version')}</dt><dd>{build.data.version}</dd>
            <dt>{t('environment')}</dt><dd>{build.data.environment}</dd>
            <dt>{t('buildMode')}</dt><dd>{build.data.buildMode}</dd>
            <dt>{t('buildDate')}</dt><dd>{build.data.buildDate}</dd>
            <dt>{t('commit')}</dt><dd>{build.data.commitSHA}</dd>
            <dt>{t('updateChannel')}</dt><dd>{build.data.updateChannel}</dd>
          </dl>
        )}
      </section>
      <StoragePanel />
      <ReportPanel />
    </div>
  );
}

// One hub-wide settings record as a form: whole numbers with their ranges, then switches.
interface SettingsSection<T> {
  path: string;
  title: MessageKey;
  testId?: string;
  numbers: { key: keyof T & string; label: MessageKey; min: number; max: number }[];
  switches: { key: keyof T & string; label: MessageKey }[];
  note?: (v: T) => string;
}

const eventRecording: SettingsSection<EventRecordingConfigDTO> = {
  path: '/config/event-recording',
  title: 'eventRecording',
  testId: 'event-recording-settings',
  switches: [
    { key: 'enabled', label: 'eventRecordingEnabled' },
    { key: 'deleteAfterUpload', label: 'deleteAfterUpload' },
  ],
  numbers: [
    { key: 'preBufferDurationSeconds', label: 'preBuffer', min: 0, max: 60 },
    { key: 'postBufferDurationSeconds', label: 'postBuffer', min: 0, max: 60 },
    { key: 'debounceTimeoutSeconds', label: 'debounce', min: 1, max: 300 },
    { key: 'minClipDurationSeconds', label: 'minClip', min: 1, max: 60 },
    { key: 'maxClipDurationSeconds', label: 'maxClip', min: 60, max: 3600 },
    { key: 'segmentDurationSeconds', label: 'segmentDuration', min: 1, max: 30 },
    { key: 'maxSegments', label: 'maxSegments', min: 1, max: 20 },
  ],
  note: (v) => `${t('outputPath')}: ${v.outputPath}`,
};

const frameCapture: SettingsSection<FrameCaptureConfigDTO> = {
  path: '/config/frame-capture',
  title: 'frameCapture',
  switches: [],
  numbers: [
    { key: 'maxConcurrentStreams', label: 'maxConcurrentStreams', min: 1, max: 50 },
    { key: 'circularBufferSize', label: 'circularBufferSize', min: 1, max: 100 },
    { key: 'channelBufferSize', label: 'channelBufferSize', min: 1, max: 1000 },
    { key: 'defaultFrameRate', label: 'defaultFrameRate', min: 1, max: 60 },
    { key: 'defaultTargetWidth', label: 'defaultTargetWidth', min: 1, max: 4096 },
  ],
};

const frameProcessing: SettingsSection<FrameProcessingConfigDTO> = {
  path: '/config/frame-processing',
  title: 'frameProcessing',
  numbers: [
    { key: 'channelBufferSize', label: 'channelBufferSize', min: 1, max: 100 },
    { key: 'maxProcessorsPerStream', label: 'maxProcessorsPerStream', min: 1, max: 10 },
  ],
  switches: [
    { key: 'enablePerformanceMonitoring', label: 'performanceMonitoring' },
    { key: 'useGPU', label: 'useGPU' },
  ],
};

function useSection<T extends object>(section: SettingsSection<T>) {
  const f = useForm<T>(section.path);
  const save = async () => {
    if (!f.draft) return false;
    try {
      const mine = await onFresh(() => get<T>(section.path), f.stored ?? f.draft, f.draft);
      const r = await put<{ message?: string }>(section.path, mine);
      f.setStored(mine);
      f.setDraft(mine);
      f.setMsg({ kind: 'success', text: r?.message ?? t('saved') });
      return true;
    } catch (err) {
      f.setMsg({ kind: 'error', text: errText(err) });
      return false;
    }
  };
  return { ...f, save };
}

function SectionForm<T extends object>(props: { section: SettingsSection<T>; form: ReturnType<typeof useSection<T>> }) {
  const { section, form } = props;
  const d = form.draft as Record<string, unknown> | null;
  const set = (key: string, value: unknown) => form.setDraft({ ...(form.draft as T), [key]: value });
  return (
    <section class="card" data-testid={section.testId}>
      <h3>{t(section.title)}</h3>
      {form.msg && <Notice kind={form.msg.kind}>{form.msg.text}</Notice>}
      {d && (
        <form onSubmit={(e) => { e.preventDefault(); form.save(); }}>
          {section.switches.map((sw) => (
            <Switch checked={!!d[sw.key]} onChange={(v) => set(sw.key, v)} label={t(sw.label)} />
          ))}
          <div class="form-grid">
            {section.numbers.map((n) => (
              <Field label={t(n.label)} hint={`${n.min} – ${n.max}`}>
                <input type="number" min={n.min} max={n.max} value={String(d[n.key])} onInput={(e) => set(n.key, Number((e.target as HTMLInputElement).value))} />
              </Field>
            ))}
          </div>
          {section.note && <p class="muted">{section.note(form.draft as T)}</p>}
          <button class="button primary" type="submit" disabled={!form.dirty}>{t('save')}</button>
        </form>
      )}
    </section>
  );
}

function DebugTab() {
  const er = useSection(eventRecording);
  const fc = useSection(frameCapture);
  const fp = useSection(frameProcessing);
  useUnsavedChanges(er.dirty || fc.dirty || fp.dirty, async () => {
    let ok = true;
    for (const s of [er, fc, fp]) if (s.dirty) ok = (await s.save()) && ok;
    return ok;
  });
  return (
    <div class="stack">
      <SectionForm section={eventRecording} form={er} />
      <SectionForm section={frameCapture} form={fc} />
      <SectionForm section={frameProcessing} form={fp} />
    </div>
  );
}

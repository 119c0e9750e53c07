import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, post, put } from '../api';
import { t } from '../i18n';
import { navigate, query, useLocation } from '../router';
import type {
  AICreateWorkflowResponseDTO,
  AccountCameraDTO,
  DeviceDTO,
  HubChannelConfigDTO,
  HubChannelDTO,
  ProfileDTO,
} from '../types';
import { BackButton, Field, Notice, PageHeader, Spinner, Switch, Tabs } from '../components/ui';
import { MaskEditor } from '../components/MaskEditor';
import { useUnsavedChanges } from '../components/unsaved';

type Tab = 'basic' | 'login' | 'recording' | 'ai' | 'profiles' | 'debug';
type Msg = { kind: 'error' | 'success'; text: string } | null;

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const errText = (err: unknown) => (err instanceof ApiError && !err.transport ? err.message : t('networkError'));

function numberInput(value: number | undefined, set: (v: number | undefined) => void, opts: { min?: number; max?: number; step?: number; optional?: boolean } = {}) {
  return (
    <input
      type="number"
      min={opts.min}
      max={opts.max}
      step={opts.step ?? 1}
      value={value === undefined ? '' : String(value)}
      onInput={(e) => {
        const text = (e.target as HTMLInputElement).value;
        set(text === '' && opts.optional ? undefined : Number(text));
      }}
    />
  );
}

export function CameraConfigurePage() {
  const loc = useLocation();
  const channelId = query(loc.search, 'channelId') ?? '';
  const [tab, setTab] = useState<Tab>('basic');
  const [camera, setCamera] = useState<AccountCameraDTO | null>(null);
  const [device, setDevice] = useState<DeviceDTO | null>(null);
  const [hubChannel, setHubChannel] = useState<HubChannelDTO | null>(null);
  const [channelConfig, setChannelConfig] = useState<HubChannelConfigDTO | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);

  // Drafts of each form, compared with what the hub holds.
  const [basic, setBasic] = useState({ name: '', host: '', port: 0 });
  const [login, setLogin] = useState({ username: '', password: '' });
  const [channelDraft, setChannelDraft] = useState<HubChannelDTO | null>(null);
  const [configDraft, setConfigDraft] = useState<HubChannelConfigDTO | null>(null);
  const [msg, setMsg] = useState<Msg>(null);
  const [maskDirty, setMaskDirty] = useState(false);
  const maskSave = useRef<(() => Promise<boolean>) | null>(null);

  const load = async () => {
    setLoadError(null);
    try {
      const cams = await get<AccountCameraDTO[]>('/cameras/account');
      const cam = (cams ?? []).find((c) => c.channelId === channelId) ?? null;
      if (!cam || !cam.hubChannelId) {
        setLoadError(t('cameraNotFound'));
        return;
      }
      setCamera(cam);
      const [dev, hc, cfg] = await Promise.all([
        get<DeviceDTO>(`/devices/${encodeURIComponent(cam.deviceId)}`),
        get<HubChannelDTO>(`/hub-channels/${encodeURIComponent(cam.hubChannelId)}`),
        get<HubChannelConfigDTO>(`/config/hub-channels/${encodeURIComponent(cam.hubChannelId)}`),
      ]);
      setDevice(dev);
      setBasic({ name: dev.name, host: dev.host ?? '', port: dev.port ?? 0 });
      setLogin({ username: dev.username ?? '', password: '' });
      setHubChannel(hc);
      setChannelDraft(hc);
      setChannelConfig(cfg);
      setConfigDraft(cfg);
    } catch (err) {
      setLoadError(errText(err));
    }
  };
  useEffect(() => {
    load();
  }, [channelId]);

  const basicDirty = !!device && !same(basic, { name: device.name, host: device.host ?? '', port: device.port ?? 0 });
  const loginDirty = !!device && (login.username !== (device.username ?? '') || login.password !== '');
  const channelDirty = !!hubChannel && !!channelDraft && !same(channelDraft, hubChannel);
  const configDirty = !!channelConfig && !!configDraft && !same(configDraft, channelConfig);

  const saveDevice = async (patch: Partial<DeviceDTO>): Promise<boolean> => {
    if (!device) return false;
    try {
      const body: DeviceDTO = { ...device, ...patch };
      await put(`/devices/${encodeURIComponent(device.id)}`, body);
      const fresh = await get<DeviceDTO>(`/devices/${encodeURIComponent(device.id)}`);
      setDevice(fresh);
      setBasic({ name: fresh.name, host: fresh.host ?? '', port: fresh.port ?? 0 });
      setLogin({ username: fresh.username ?? '', password: '' });
      setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      setMsg({ kind: 'error', text: errText(err) });
      return false;
    }
  };
  const saveBasic = () => {
    if (basic.name.trim() === '') {
      setMsg({ kind: 'error', text: t('nameRequired') });
      return Promise.resolve(false);
    }
    if (!Number.isInteger(basic.port) || basic.port < 1 || basic.port > 65535) {
      setMsg({ kind: 'error', text: t('portRange') });
      return Promise.resolve(false);
    }
    return saveDevice({ name: basic.name.trim(), host: basic.host.trim(), port: basic.port });
  };
  const saveLogin = () => {
    const patch: Partial<DeviceDTO> = { username: login.username };
    if (login.password !== '') patch.password = login.password;
    return saveDevice(patch);
  };
  const saveChannel = async (draft: HubChannelDTO | null = channelDraft): Promise<boolean> => {
    if (!draft) return false;
    const interval = Math.round(draft.snapshotIntervalSeconds);
    if (!(interval >= 1 && interval <= 3600)) {
      setMsg({ kind: 'error', text: t('intervalRange') });
      return false;
    }
    try {
      const stored = await put<HubChannelDTO>(`/hub-channels/${encodeURIComponent(draft.id)}`, { ...draft, snapshotIntervalSeconds: interval });
      setHubChannel(stored);
      setChannelDraft(stored);
      setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      setMsg({ kind: 'error', text: errText(err) });
      return false;
    }
  };
  const saveConfig = async (): Promise<boolean> => {
    if (!configDraft || !camera?.hubChannelId) return false;
    try {
      await put(`/config/hub-channels/${encodeURIComponent(camera.hubChannelId)}`, configDraft);
      const fresh = await get<HubChannelConfigDTO>(`/config/hub-channels/${encodeURIComponent(camera.hubChannelId)}`);
      setChannelConfig(fresh);
      setConfigDraft(fresh);
      setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      setMsg({ kind: 'error', text: errText(err) });
      return false;
    }
  };
  const saveAll = async () => {
    let ok = true;
    if (basicDirty) ok = (await saveBasic()) && ok;
    if (loginDirty) ok = (await saveLogin()) && ok;
    if (channelDirty) ok = (await saveChannel()) && ok;
    if (configDirty) ok = (await saveConfig()) && ok;
    if (maskDirty && maskSave.current) ok = (await maskSave.current()) && ok;
    return ok;
  };
  useUnsavedChanges(basicDirty || loginDirty || channelDirty || configDirty || maskDirty, saveAll);

  const tabs: { key: Tab; label: string }[] = [
    { key: 'basic', label: t('tabBasic') },
    { key: 'login', label: t('tabLogin') },
    { key: 'recording', label: t('tabRecording') },
    { key: 'ai', label: t('tabAI') },
    { key: 'profiles', label: t('tabProfiles') },
    { key: 'debug', label: t('tabDebug') },
  ];

  return (
    <div class="page">
      <PageHeader title={camera?.name ?? t('configureCamera')}>
        <BackButton onClick={() => navigate('/cameras')} />
      </PageHeader>
      {loadError ? (
        <Notice kind="error">{loadError}</Notice>
      ) : !device || !channelDraft || !configDraft || !camera ? (
        <Spinner />
      ) : (
        <>
          <Tabs tabs={tabs} active={tab} onSelect={(k) => { setMsg(null); setTab(k); }} />
          {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
          <div class="panel">
            {tab === 'basic' && (
              <form onSubmit={(e) => { e.preventDefault(); saveBasic(); }}>
                <Field label={t('cameraName')}>
                  <input name="name" value={basic.name} onInput={(e) => setBasic({ ...basic, name: (e.target as HTMLInputElement).value })} />
                </Field>
                <Field label={t('address')}>
                  <input name="host" value={basic.host} onInput={(e) => setBasic({ ...basic, host: (e.target as HTMLInputElement).value })} />
                </Field>
                <Field label={t('port')}>{numberInput(basic.port, (v) => setBasic({ ...basic, port: v ?? 0 }), { min: 1, max: 65535 })}</Field>
                <dl class="facts">
                  {device.manufacturer && (<><dt>{t('manufacturer')}</dt><dd>{device.manufacturer}</dd></>)}
                  {device.model && (<><dt>{t('model')}</dt><dd>{device.model}</dd></>)}
                  {device.firmware && (<><dt>{t('firmware')}</dt><dd>{device.firmware}</dd></>)}
                  <dt>{t('deviceType')}</dt><dd>{device.deviceType}</dd>
                </dl>
                <button class="button primary" type="submit" disabled={!basicDirty}>{t('save')}</button>
              </form>
            )}
            {tab === 'login' && (
              <form onSubmit={(e) => { e.preventDefault(); saveLogin(); }}>
                <Field label={t('username')}>
                  <input name="username" autocomplete="off" value={login.username} onInput={(e) => setLogin({ ...login, username: (e.target as HTMLInputElement).value })} />
                </Field>
                <Field label={t('password')} hint={t('passwordKeepHint')}>
                  <input name="password" type="password" autocomplete="new-password" value={login.password} onInput={(e) => setLogin({ ...login, password: (e.target as HTMLInputElement).value })} />
                </Field>
                <button class="button primary" type="submit" disabled={!loginDirty}>{t('save')}</button>
              </form>
            )}
            {tab === 'recording' && (
              <div class="stack">
                <Switch testId="recording-switch" checked={channelDraft.isDeviceRecordingEnabled} onChange={(v) => setChannelDraft({ ...channelDraft, isDeviceRecordingEnabled: v })} label={t('recordingSwitch')} />
                <Switch testId="motion-switch" checked={channelDraft.isMotionDetectionEnabled} onChange={(v) => setChannelDraft({ ...channelDraft, isMotionDetectionEnabled: v })} label={t('motionSwitch')} />
                <Switch checked={channelDraft.isMotionDetectionNotificationEnabled} onChange={(v) => setChannelDraft({ ...channelDraft, isMotionDetectionNotificationEnabled: v })} label={t('motionNotifySwitch')} />
                <Switch checked={channelDraft.allowRemoteAccess} onChange={(v) => setChannelDraft({ ...channelDraft, allowRemoteAccess: v })} label={t('remoteAccessSwitch')} />
                <div>
                  <button class="button primary" onClick={() => saveChannel()} disabled={!channelDirty}>{t('save')}</button>
                </div>
              </div>
            )}
            {tab === 'ai' && (
              <AITab
                channel={channelDraft}
                dirty={channelDirty}
                onChange={setChannelDraft}
                onSave={() => saveChannel()}
                onWorkflow={async () => {
                  const hc = await get<HubChannelDTO>(`/hub-channels/${encodeURIComponent(channelDraft.id)}`);
                  setHubChannel(hc);
                  setChannelDraft(hc);
                }}
              />
            )}
            {tab === 'profiles' && <ProfilesTab device={device} onSaved={load} />}
            {tab === 'debug' && (
              <div class="stack">
                <h3>{t('captureSettings')}</h3>
                <div class="form-grid">
                  <Field label={t('frameRate')} hint={t('defaultWhenEmpty')}>
                    {numberInput(configDraft.frameCapture.frameRate, (v) => setConfigDraft({ ...configDraft, frameCapture: { ...configDraft.frameCapture, frameRate: v } }), { min: 1, max: 60, optional: true })}
                  </Field>
                  <Field label={t('targetWidth')} hint={t('defaultWhenEmpty')}>
                    {numberInput(configDraft.frameCapture.targetWidth, (v) => setConfigDraft({ ...configDraft, frameCapture: { ...configDraft.frameCapture, targetWidth: v } }), { min: 1, max: 4096, optional: true })}
                  </Field>
                </div>
                <h3>{t('motionSettings')}</h3>
                <Switch
                  checked={!!configDraft.motionDetection.enabled}
                  onChange={(v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, enabled: v } })}
                  label={t('motionSwitch')}
                />
                <div class="form-grid">
                  <Field label={t('maxProcessingTimeMs')}>
                    {numberInput(configDraft.motionDetection.maxProcessingTimeMs, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, maxProcessingTimeMs: v ?? 0 } }), { min: 1, max: 5000 })}
                  </Field>
                  <Field label={t('frameSkipCount')}>
                    {numberInput(configDraft.motionDetection.frameSkipCount, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, frameSkipCount: v ?? 0 } }), { min: 0, max: 10 })}
                  </Field>
                  <Field label={t('history')}>
                    {numberInput(configDraft.motionDetection.history, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, history: v ?? 0 } }), { min: 50, max: 1000 })}
                  </Field>
                  <Field label={t('varThreshold')}>
                    {numberInput(configDraft.motionDetection.varThreshold, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, varThreshold: v ?? 0 } }), { min: 1, max: 100, step: 0.5 })}
                  </Field>
                </div>
                <div class="page-actions">
                  <button class="button primary" onClick={saveConfig} disabled={!configDirty}>{t('save')}</button>
                  <button
                    class="button"
                    onClick={async () => {
                      try {
                        const r = await post<{ streamsReset: number }>(`/config/hub-channels/${encodeURIComponent(camera.hubChannelId!)}/reset-motion-detection`);
                        setMsg({ kind: 'success', text: t('motionResetDone', { count: r?.streamsReset ?? 0 }) });
                      } catch (err) {
                        setMsg({ kind: 'error', text: errText(err) });
                      }
                    }}
                  >
                    {t('resetMotion')}
                  </button>
                </div>
                <h3>{t('motionZones')}</h3>
                <MaskEditor hubChannelId={camera.hubChannelId!} fallbackImage={camera.thumbnailUrl} onDirty={setMaskDirty} saveRef={maskSave} />
              </div>
            )}
          </div>
        </>
      )}
    </div>
  );
}

function AITab(props: { channel: HubChannelDTO; dirty: boolean; onChange: (c: HubChannelDTO) => void; onSave: () => Promise<boolean>; onWorkflow: () => Promise<void> }) {
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<AICreateWorkflowResponseDTO | null>(null);
  const [error, setError] = useState<string | null>(null);
  const c = props.channel;
  const create = async (e: Event) => {
    e.preventDefault();
    if (description.trim() === '') return;
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const r = await post<AICreateWorkflowResponseDTO>('/workflows', { description: description.trim(), hubChannelId: c.id });
      setResult(r);
      await props.onWorkflow();
    } catch (err) {
      setError(errText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack">
      <form onSubmit={create}>
        <Field label={t('aiDescribe')} hint={t('aiDescribeHint')}>
          <input name="description" value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} maxLength={500} />
        </Field>
        {c.externalWorkflowId && <p class="muted">{t('aiLinked', { id: c.externalWorkflowId })}</p>}
        <button class="button primary" type="submit" disabled={busy || description.trim() === ''}>{c.externalWorkflowId ? t('aiUpdate') : t('aiCreate')}</button>
      </form>
      {busy && (
        <div class="progress indeterminate" role="progressbar" aria-label={t('aiWorking')}>
          <div class="progress-bar" />
        </div>
      )}
      {error && <Notice kind="error">{error}</Notice>}
      {result && (
        <Notice kind="success">
          {t('aiCreated', { name: result.name })}
          <br />
          <span class="muted">{result.prompt}</span>
        </Notice>
      )}
      <h3>{t('snapshotAnalysis')}</h3>
      <Switch checked={c.snapshotAnalysisEnabled} onChange={(v) => props.onChange({ ...c, snapshotAnalysisEnabled: v })} label={t('snapshotAnalysisSwitch')} />
      <Field label={t('snapshotInterval')} hint={t('intervalRange')}>
        <input
          type="number"
          min={1}
          max={3600}
          step={1}
          value={String(c.snapshotIntervalSeconds)}
          onInput={(e) => props.onChange({ ...c, snapshotIntervalSeconds: Number((e.target as HTMLInputElement).value) })}
        />
      </Field>
      <div>
        <button class="button primary" onClick={props.onSave} disabled={!props.dirty}>{t('save')}</button>
      </div>
    </div>
  );
}

function ProfilesTab(props: { device: DeviceDTO; onSaved: () => void }) {
  const profiles: ProfileDTO[] = (props.device.channels ?? []).flatMap((ch) => ch.profiles ?? []);
  return (
    <div class="stack">
      {profiles.length === 0 && <p class="muted">{t('noProfiles')}</p>}
      {profiles.map((p) => (
        <ProfileForm profile={p} onSaved={props.onSaved} />
      ))}
    </div>
  );
}

function ProfileForm(props: { profile: ProfileDTO; onSaved: () => void }) {
  const [draft, setDraft] = useState(props.profile);
  const [msg, setMsg] = useState<Msg>(null);
  useEffect(() => setDraft(props.profile), [props.profile]);
  const dirty = !same(draft, props.profile);
  const save = async (e: Event) => {
    e.preventDefault();
    try {
      const p = draft;
      await put(`/profiles/${encodeURIComponent(p.id)}`, {
        id: p.id, name: p.name, url: p.url, token: p.token, snapshotUrl: p.snapshotUrl, width: p.width, height: p.height, channelId: p.channelId, transport: p.transport,
      });
      setMsg({ kind: 'success', text: t('saved') });
      props.onSaved();
    } catch (err) {
      setMsg({ kind: 'error', text: errText(err) });
    }
  };
  return (
    <form class="card profile" onSubmit={save}>
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      <div class="form-grid">
        <Field label={t('profileName')}>
          <input value={draft.name} onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })} />
        </Field>
        <Field label={t('transport')}>
          <select value={draft.transport} onChange={(e) => setDraft({ ...draft, transport: (e.target as HTMLSelectElement).value })}>
            <option value="tcp">TCP</option>
            <option value="udp">UDP</option>
          </select>
        </Field>
      </div>
      <Field label={t('streamAddress')}>
        <input value={draft.url} onInput={(e) => setDraft({ ...draft, url: (e.target as HTMLInputElement).value })} />
      </Field>
      <p class="muted">{draft.width && draft.height ? `${draft.width} × ${draft.height}` : t('sizeUnknown')}</p>
      <button class="button primary" type="submit" disabled={!dirty}>{t('save')}</button>
    </form>
  );
}

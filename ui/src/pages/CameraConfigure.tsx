import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, changedRecord, get, post, put, refusal } from '../api';
import { t, tn, type MessageKey } from '../i18n';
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
import { livePictureSize } from '../live/still';
import { useUnsavedChanges } from '../components/unsaved';
import { leavesPasswordBehind, onFresh, rebase } from '../util';
import { on } from '../bus';
import { whyNotLive } from '../streamStatus';

type Tab = 'basic' | 'login' | 'recording' | 'ai' | 'profiles' | 'debug';
type Msg = { kind: 'error' | 'success' | 'info'; text: string } | null;

// The answer to a device update: stored, and for an ONVIF camera whose
// streams could not follow its address, why ("code").
type UpdateAnswer = { message?: string; code?: string };

// What to tell after a device's address was stored: the camera, asked about
// its new address (an ONVIF camera that could not be asked there keeps
// pulling from where it was), did not take it. (A login save's answer is
// told by the Login tab's status notice.)
function savedMsg(answer: UpdateAnswer | null | undefined): Msg {
  if (answer?.code === 'camera_login_refused') return { kind: 'info', text: t('savedLoginRefused') };
  if (answer?.code === 'camera_not_reached') return { kind: 'info', text: t('savedNotReached') };
  return { kind: 'success', text: t('saved') };
}

// The pull's status a login save's answer stands for, when the camera did
// not take the login.
type LoginSaved = 'login_refused' | 'not_reached' | null;
function loginSavedOf(answer: UpdateAnswer | null | undefined): LoginSaved {
  if (answer?.code === 'camera_login_refused') return 'login_refused';
  if (answer?.code === 'camera_not_reached') return 'not_reached';
  return null;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// The motion switch of a hub channel lives in the hub channel; the debug
// settings carry a copy of it, which the page never edits or compares.
function withoutSwitch(c: HubChannelConfigDTO): HubChannelConfigDTO {
  const { enabled: _, ...motion } = c.motionDetection;
  return { ...c, motionDetection: motion };
}
const errText = (err: unknown) => (err instanceof ApiError && !err.transport ? err.message : t('networkError'));

// Refusals shown beside the field they are about, by the field's key.
type FieldErrors = Record<string, string>;

// A failed save: a refusal of one of `fields` goes beside that field,
// anything else to the notice.
function failed(err: unknown, fields: string[], setErrors: (e: FieldErrors) => void, setMsg: (m: Msg) => void) {
  const r = refusal(err);
  if (r && fields.includes(r.field)) {
    setErrors({ [r.field]: r.text });
    setMsg(null);
  } else {
    setMsg({ kind: 'error', text: errText(err) });
  }
}

// What the hub would refuse in a name, said before anything of the save is
// sent: a save whose second request the hub would refuse stores nothing.
function nameProblem(name: string): string | null {
  if (name === '') return t('nameRequired');
  if ([...name].length > 64) return t('nameTooLong');
  if (/[\u0000-\u001f\u007f]/.test(name)) return t('nameControl');
  return null;
}

// The fields of each record the page shows, by the words of their labels:
// what a notice names when someone else saved the record meanwhile.
const CHANNEL_LABELS: Record<string, MessageKey> = {
  name: 'cameraName',
  isDeviceRecordingEnabled: 'recordingSwitch',
  isMotionDetectionEnabled: 'motionSwitch',
  isMotionDetectionNotificationEnabled: 'motionNotifySwitch',
  allowRemoteAccess: 'remoteAccessSwitch',
  snapshotAnalysisEnabled: 'snapshotAnalysisSwitch',
  snapshotIntervalSeconds: 'snapshotInterval',
};
const DEVICE_LABELS: Record<string, MessageKey> = { name: 'cameraName', host: 'address', port: 'port', url: 'streamAddress', username: 'username' };
const PROFILE_LABELS: Record<string, MessageKey> = { name: 'profileName', url: 'streamAddress' };

// The notice of a save the hub refused because someone else saved the
// record after the page read it: what changed, and that the user's own
// changes are kept on top of it for another Save.
function changedMsg(before: object | null, now: object, labels: Record<string, MessageKey>): Msg {
  const b = (before ?? {}) as Record<string, unknown>;
  const n = now as Record<string, unknown>;
  const fields = Object.keys(labels).filter((k) => k in n && !same(b[k], n[k])).map((k) => t(labels[k]));
  return { kind: 'info', text: fields.length > 0 ? t('changedElsewhere', { fields: fields.join(', ') }) : t('changedElsewhereQuiet') };
}

// What the hub would refuse in a camera's host, said before it is sent.
function hostProblem(host: string): string | null {
  if (host === '') return t('hostRequired');
  if (/\s/.test(host)) return t('hostSpace');
  return null;
}

// The Debug tab's fields, by the path the hub names them with.
const DEBUG_FIELDS = [
  'frameCapture.frameRate',
  'frameCapture.targetWidth',
  'motionDetection.maxProcessingTimeMs',
  'motionDetection.frameSkipCount',
  'motionDetection.history',
  'motionDetection.varThreshold',
];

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

// The Basic form: the name shown everywhere (the hub channel's) and, for
// an ONVIF camera, the address it is queried at.
function basicOf(name: string, d: DeviceDTO) {
  return { name, host: d.host ?? '', port: d.port ?? 0 };
}

function firstProfileURL(d: DeviceDTO): string {
  for (const ch of d.channels ?? []) for (const p of ch.profiles ?? []) if (p.url) return p.url;
  return d.url;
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
  const [errors, setErrors] = useState<FieldErrors>({});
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
      setBasic(basicOf(cam.name, dev));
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

  // The records as the page last read them, for the handlers of notices
  // and answers that come in later.
  const shown = useRef({ camera, device, hubChannel, channelConfig });
  shown.current = { camera, device, hubChannel, channelConfig };
  // Takes records as the hub holds them now: each form keeps what the user
  // changed in it and shows the rest as it is now.
  const takeFresh = (fresh: { camera?: AccountCameraDTO; device?: DeviceDTO; hubChannel?: HubChannelDTO; config?: HubChannelConfigDTO }) => {
    const was = shown.current;
    if ((fresh.camera || fresh.device) && was.camera && was.device) {
      const before = basicOf(was.camera.name, was.device);
      const now = basicOf((fresh.camera ?? was.camera).name, fresh.device ?? was.device);
      setBasic((draft) => rebase(draft, before, now));
    }
    if (fresh.camera) setCamera(fresh.camera);
    if (fresh.device) {
      const before = was.device?.username ?? '';
      const now = fresh.device.username ?? '';
      setLogin((draft) => (draft.username === before ? { ...draft, username: now } : draft));
      setDevice(fresh.device);
    }
    if (fresh.hubChannel) {
      const now = fresh.hubChannel;
      setChannelDraft((draft) => (draft && was.hubChannel ? rebase(draft, was.hubChannel, now) : now));
      setHubChannel(now);
    }
    if (fresh.config) {
      const now = fresh.config;
      setConfigDraft((draft) => (draft && was.channelConfig ? rebase(draft, was.channelConfig, now) : now));
      setChannelConfig(now);
    }
  };
  // What the page shows, read again whenever the hub says something it
  // shows changed (a rename from the command line or another tab, the
  // cloud's answer). Answers may pass each other: only the last read asked
  // is taken.
  const reloads = useRef(0);
  const reloadShown = async () => {
    const { camera: cam } = shown.current;
    if (!cam?.hubChannelId) return;
    const mine = ++reloads.current;
    try {
      const hc = encodeURIComponent(cam.hubChannelId);
      const [cams, dev, freshHc, cfg] = await Promise.all([
        get<AccountCameraDTO[]>('/cameras/account'),
        get<DeviceDTO>(`/devices/${encodeURIComponent(cam.deviceId)}`),
        get<HubChannelDTO>(`/hub-channels/${hc}`),
        get<HubChannelConfigDTO>(`/config/hub-channels/${hc}`),
      ]);
      if (mine !== reloads.current) return;
      takeFresh({ camera: (cams ?? []).find((c) => c.channelId === channelId), device: dev, hubChannel: freshHc, config: cfg });
    } catch {
      // The next notice reads it again.
    }
  };
  useEffect(() => on('sync', () => void reloadShown()), [channelId]);

  // How the hub's pull of the camera fares, read when the page loads, after
  // a save and at every notice of the hub (a login it tried and the camera
  // refused, a stream that came up); the forms are left as they are.
  // Answers may pass each other: only the last read asked is taken.
  const [streamStatus, setStreamStatus] = useState<string | undefined>(undefined);
  // What the last login save was told by the camera (refused, not reached):
  // said once, in the Login tab's notice, until the pull fares otherwise.
  const [loginSaved, setLoginSaved] = useState<LoginSaved>(null);
  // The pull's state when that save was answered: the pull still runs with
  // the login it had until it restarts with the new one, so reading that
  // state again says nothing about the login saved.
  const [statusAtSave, setStatusAtSave] = useState<string | undefined>(undefined);
  const statusReads = useRef(0);
  const deviceId = device?.id;
  const readStatus = () => {
    if (!deviceId) return;
    const mine = ++statusReads.current;
    get<DeviceDTO>(`/devices/${encodeURIComponent(deviceId)}`).then(
      (fresh) => mine === statusReads.current && setStreamStatus(fresh.streamStatus),
      () => undefined,
    );
  };
  useEffect(() => {
    if (!loginSaved || !streamStatus || streamStatus === 'connecting') return;
    if (streamStatus === loginSaved) setStatusAtSave(undefined);
    else if (streamStatus !== statusAtSave) setLoginSaved(null);
  }, [streamStatus]);
  useEffect(() => {
    readStatus();
    const off = on('sync', readStatus);
    return () => {
      statusReads.current++;
      off();
    };
  }, [deviceId]);

  const isStream = device?.deviceType === 'stream';
  // A camera that sends sound alone starts no motion detection, whatever
  // its switch says: said beside the switch.
  const motionNeedsVideo = streamStatus === 'no_video' && (
    <p class="muted" data-testid="motion-needs-video">
      {t('motionNeedsVideo')}
    </p>
  );
  const basicDirty = !!device && !!camera && !same(basic, basicOf(camera.name, device));
  const loginDirty = !!device && (login.username !== (device.username ?? '') || login.password !== '');
  // The hub keeps the stored password only for the address and user name it
  // was saved with: a save that changes either without a password leaves it
  // behind, and the page says so beside the field.
  const basicMoved = !!device && !isStream && (basic.host.trim() !== (device.host ?? '') || basic.port !== (device.port ?? 0));
  const newUser = !!device && login.username !== (device.username ?? '') && login.password === '';
  const channelDirty = !!hubChannel && !!channelDraft && !same(channelDraft, hubChannel);
  const motionChanged = !!hubChannel && !!channelDraft && channelDraft.isMotionDetectionEnabled !== hubChannel.isMotionDetectionEnabled;
  const configDirty = !!channelConfig && !!configDraft && (motionChanged || !same(withoutSwitch(configDraft), withoutSwitch(channelConfig)));

  // What the hub holds now, read again after a save; the unsaved edits of
  // the other tabs are kept on top of it.
  const refresh = async (hc: HubChannelDTO, base: { channel: HubChannelDTO; config: HubChannelConfigDTO }) => {
    const [cams, freshHc, freshCfg] = await Promise.all([
      get<AccountCameraDTO[]>('/cameras/account'),
      get<HubChannelDTO>(`/hub-channels/${encodeURIComponent(hc.id)}`),
      get<HubChannelConfigDTO>(`/config/hub-channels/${encodeURIComponent(hc.id)}`),
    ]);
    const cam = (cams ?? []).find((c) => c.channelId === channelId);
    if (cam) setCamera(cam);
    setHubChannel(freshHc);
    setChannelDraft((draft) => (draft ? rebase(draft, base.channel, freshHc) : freshHc));
    setChannelConfig(freshCfg);
    setConfigDraft((draft) => (draft ? rebase(draft, base.config, freshCfg) : freshCfg));
    return cam;
  };

  const saveBasic = async (): Promise<boolean> => {
    if (!device || !hubChannel || !channelConfig || !camera) return false;
    setErrors({});
    const name = basic.name.trim();
    const host = basic.host.trim();
    // Every value of the Save is checked before any is sent.
    const problems: FieldErrors = {};
    const badName = nameProblem(name);
    if (badName) problems.name = badName;
    const badHost = isStream ? null : hostProblem(host);
    if (badHost) problems.host = badHost;
    if (!isStream && (!Number.isInteger(basic.port) || basic.port < 1 || basic.port > 65535)) problems.port = t('portRange');
    if (Object.keys(problems).length > 0) {
      setErrors(problems);
      setMsg(null);
      return false;
    }
    // The name shown everywhere is the hub channel's; a camera with one
    // channel keeps its own name the same, in its record, where the hub
    // checks its name, host and port together and stores all or none.
    const single = (device.channels ?? []).length <= 1;
    const patch: Partial<DeviceDTO> = {};
    if (single && name !== device.name) patch.name = name;
    if (!isStream && (host !== (device.host ?? '') || basic.port !== (device.port ?? 0))) {
      patch.host = host;
      patch.port = basic.port;
    }
    let fresh = device;
    let answer: UpdateAnswer | null = null;
    // One Save stores all of it or none: the rename first, as it moves no
    // stream and asks no camera, then the camera's record; should the hub
    // refuse that (another writer saved the camera meanwhile, or a value),
    // the rename is taken back, named by the revision it answered, so that
    // a later rename by someone else stays.
    const hubChannelPath = `/hub-channels/${encodeURIComponent(hubChannel.id)}`;
    try {
      const renamed = name !== camera.name ? await put<HubChannelDTO>(hubChannelPath, { ...hubChannel, name }, { ifMatch: hubChannel.revision }) : null;
      if (Object.keys(patch).length > 0) {
        try {
          answer = await put<UpdateAnswer>(`/devices/${encodeURIComponent(device.id)}`, { ...device, ...patch }, { ifMatch: device.revision });
        } catch (err) {
          if (renamed) {
            // The page goes on from the record as it is after the take-back
            // (a new revision), or as it is read again should someone else
            // have renamed it meanwhile.
            const back = await put<HubChannelDTO>(hubChannelPath, { ...renamed, name: hubChannel.name }, { ifMatch: renamed.revision }).catch(() => null);
            if (back) takeFresh({ hubChannel: back });
            else void reloadShown();
          }
          throw err;
        }
        fresh = await get<DeviceDTO>(`/devices/${encodeURIComponent(device.id)}`);
        setDevice(fresh);
      }
      const cam = await refresh(hubChannel, { channel: hubChannel, config: channelConfig });
      setBasic(basicOf(cam?.name ?? name, fresh));
      setMsg(savedMsg(answer));
      return true;
    } catch (err) {
      const now = changedRecord<DeviceDTO & HubChannelDTO>(err);
      if (now) {
        setMsg(changedMsg(now.id === device.id ? device : hubChannel, now, now.id === device.id ? DEVICE_LABELS : CHANNEL_LABELS));
        void reloadShown();
        return false;
      }
      failed(err, ['name', 'host', 'port', 'url'], setErrors, setMsg);
      return false;
    }
  };
  const saveLogin = async (): Promise<boolean> => {
    if (!device) return false;
    setErrors({});
    const patch: Partial<DeviceDTO> = { username: login.username };
    if (login.password !== '') patch.password = login.password;
    try {
      const answer = await put<UpdateAnswer>(`/devices/${encodeURIComponent(device.id)}`, { ...device, ...patch }, { ifMatch: device.revision });
      const fresh = await get<DeviceDTO>(`/devices/${encodeURIComponent(device.id)}`);
      setDevice(fresh);
      readStatus();
      setLogin({ username: fresh.username ?? '', password: '' });
      // The camera's refusal is the Login tab's one notice: the save's words
      // there, not a second notice above it saying the same.
      const told = loginSavedOf(answer);
      setLoginSaved(told);
      setStatusAtSave(told ? streamStatus : undefined);
      setMsg(told ? null : { kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      const now = changedRecord<DeviceDTO>(err);
      if (now) {
        setMsg(changedMsg(device, now, DEVICE_LABELS));
        takeFresh({ device: now });
        return false;
      }
      failed(err, ['username', 'password'], setErrors, setMsg);
      return false;
    }
  };
  const saveChannel = async (draft: HubChannelDTO | null = channelDraft): Promise<boolean> => {
    if (!draft || !hubChannel || !channelConfig) return false;
    setErrors({});
    const interval = Math.round(draft.snapshotIntervalSeconds);
    if (!(interval >= 1 && interval <= 3600)) {
      setErrors({ snapshotIntervalSeconds: t('intervalRange') });
      setMsg(null);
      return false;
    }
    try {
      const stored = await put<HubChannelDTO>(`/hub-channels/${encodeURIComponent(draft.id)}`, { ...draft, snapshotIntervalSeconds: interval }, { ifMatch: hubChannel.revision });
      setChannelDraft(stored);
      await refresh(stored, { channel: stored, config: channelConfig });
      setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      const now = changedRecord<HubChannelDTO>(err);
      if (now) {
        setMsg(changedMsg(hubChannel, now, CHANNEL_LABELS));
        takeFresh({ hubChannel: now });
        void reloadShown();
        return false;
      }
      failed(err, ['snapshotIntervalSeconds'], setErrors, setMsg);
      return false;
    }
  };
  const saveConfig = async (): Promise<boolean> => {
    if (!configDraft || !channelConfig || !hubChannel || !channelDraft) return false;
    const path = `/config/hub-channels/${encodeURIComponent(hubChannel.id)}`;
    setErrors({});
    try {
      const mine = await onFresh(() => get<HubChannelConfigDTO>(path), channelConfig, configDraft);
      // Only a switch the user turned is sent; the hub leaves it alone otherwise.
      const body = withoutSwitch(mine);
      if (motionChanged) body.motionDetection = { ...body.motionDetection, enabled: channelDraft.isMotionDetectionEnabled };
      await put(path, body);
      const before = { ...hubChannel, isMotionDetectionEnabled: channelDraft.isMotionDetectionEnabled };
      await refresh(hubChannel, { channel: before, config: mine });
      setMsg({ kind: 'success', text: t('saved') });
      return true;
    } catch (err) {
      failed(err, DEBUG_FIELDS, setErrors, setMsg);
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
          <Tabs tabs={tabs} active={tab} onSelect={(k) => { setMsg(null); setErrors({}); setTab(k); }} />
          {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
          <div class="panel">
            {tab === 'basic' && (
              <form onSubmit={(e) => { e.preventDefault(); saveBasic(); }}>
                <Field label={t('cameraName')} error={errors.name}>
                  <input name="name" value={basic.name} onInput={(e) => setBasic({ ...basic, name: (e.target as HTMLInputElement).value })} />
                </Field>
                {isStream ? (
                  <Field label={t('streamAddress')} hint={t('streamAddressHint')} error={errors.url}>
                    <input name="url" value={firstProfileURL(device)} readOnly />
                  </Field>
                ) : (
                  <>
                    <Field label={t('address')} hint={basicMoved && device.username ? t('passwordForNewAddress') : undefined} error={errors.host ?? errors.url}>
                      <input name="host" value={basic.host} onInput={(e) => setBasic({ ...basic, host: (e.target as HTMLInputElement).value })} />
                    </Field>
                    <Field label={t('port')} error={errors.port}>{numberInput(basic.port, (v) => setBasic({ ...basic, port: v ?? 0 }), { min: 1, max: 65535 })}</Field>
                  </>
                )}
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
                <LoginStatus status={streamStatus === statusAtSave ? undefined : streamStatus} saved={loginSaved} />
                <Field label={t('username')} error={errors.username}>
                  <input name="username" autocomplete="off" value={login.username} onInput={(e) => setLogin({ ...login, username: (e.target as HTMLInputElement).value })} />
                </Field>
                <Field label={t('password')} hint={newUser ? t('passwordForNewUser') : t('passwordKeepHint')} error={errors.password}>
                  <input name="password" type="password" autocomplete="new-password" value={login.password} onInput={(e) => setLogin({ ...login, password: (e.target as HTMLInputElement).value })} />
                </Field>
                <button class="button primary" type="submit" disabled={!loginDirty}>{t('save')}</button>
              </form>
            )}
            {tab === 'recording' && (
              <div class="stack">
                <Switch testId="recording-switch" checked={channelDraft.isDeviceRecordingEnabled} onChange={(v) => setChannelDraft({ ...channelDraft, isDeviceRecordingEnabled: v })} label={t('recordingSwitch')} />
                <Switch testId="motion-switch" checked={channelDraft.isMotionDetectionEnabled} onChange={(v) => setChannelDraft({ ...channelDraft, isMotionDetectionEnabled: v })} label={t('motionSwitch')} />
                {motionNeedsVideo}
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
                intervalError={errors.snapshotIntervalSeconds}
                onChange={setChannelDraft}
                onSave={() => saveChannel()}
                onWorkflow={async () => {
                  const hc = await get<HubChannelDTO>(`/hub-channels/${encodeURIComponent(channelDraft.id)}`);
                  setHubChannel(hc);
                  setChannelDraft(hc);
                }}
              />
            )}
            {tab === 'profiles' && <ProfilesTab device={device} channelId={camera.channelId} onSaved={reloadShown} />}
            {tab === 'debug' && (
              <div class="stack">
                <h3>{t('captureSettings')}</h3>
                <div class="form-grid">
                  <Field label={t('frameRate')} hint={t('defaultWhenEmpty')} error={errors['frameCapture.frameRate']}>
                    {numberInput(configDraft.frameCapture.frameRate, (v) => setConfigDraft({ ...configDraft, frameCapture: { ...configDraft.frameCapture, frameRate: v } }), { min: 1, max: 60, optional: true })}
                  </Field>
                  <Field label={t('targetWidth')} hint={t('defaultWhenEmpty')} error={errors['frameCapture.targetWidth']}>
                    {numberInput(configDraft.frameCapture.targetWidth, (v) => setConfigDraft({ ...configDraft, frameCapture: { ...configDraft.frameCapture, targetWidth: v } }), { min: 1, max: 4096, optional: true })}
                  </Field>
                </div>
                <h3>{t('motionSettings')}</h3>
                <Switch
                  testId="debug-motion-switch"
                  checked={channelDraft.isMotionDetectionEnabled}
                  onChange={(v) => setChannelDraft({ ...channelDraft, isMotionDetectionEnabled: v })}
                  label={t('motionSwitch')}
                />
                {motionNeedsVideo}
                <div class="form-grid">
                  <Field label={t('maxProcessingTimeMs')} error={errors['motionDetection.maxProcessingTimeMs']}>
                    {numberInput(configDraft.motionDetection.maxProcessingTimeMs, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, maxProcessingTimeMs: v ?? 0 } }), { min: 1, max: 5000 })}
                  </Field>
                  <Field label={t('frameSkipCount')} error={errors['motionDetection.frameSkipCount']}>
                    {numberInput(configDraft.motionDetection.frameSkipCount, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, frameSkipCount: v ?? 0 } }), { min: 0, max: 10 })}
                  </Field>
                  <Field label={t('history')} error={errors['motionDetection.history']}>
                    {numberInput(configDraft.motionDetection.history, (v) => setConfigDraft({ ...configDraft, motionDetection: { ...configDraft.motionDetection, history: v ?? 0 } }), { min: 50, max: 1000 })}
                  </Field>
                  <Field label={t('varThreshold')} error={errors['motionDetection.varThreshold']}>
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
                        setMsg({ kind: 'success', text: tn('motionResetDone', r?.streamsReset ?? 0) });
                      } catch (err) {
                        setMsg({ kind: 'error', text: errText(err) });
                      }
                    }}
                  >
                    {t('resetMotion')}
                  </button>
                </div>
                <h3>{t('motionZones')}</h3>
                <MaskEditor hubChannelId={camera.hubChannelId!} channelId={camera.channelId} fallbackImage={camera.thumbnailUrl} onDirty={setMaskDirty} saveRef={maskSave} />
              </div>
            )}
          </div>
        </>
      )}
    </div>
  );
}

// Why the hub's pull of the camera is not live, where its login is edited.
// Right after a save the camera refused (or could not be asked), the save's
// answer tells it, while the pull tries the new login.
function LoginStatus(props: { status: string | undefined; saved: LoginSaved }) {
  const { saved } = props;
  if (saved && (props.status === saved || props.status === 'connecting' || props.status === undefined)) {
    return (
      <div data-testid="login-why">
        <Notice kind={saved === 'login_refused' ? 'error' : 'info'}>
          {t(saved === 'login_refused' ? 'loginSavedRefused' : 'loginSavedNotReached')}
        </Notice>
      </div>
    );
  }
  const why = whyNotLive(props.status);
  if (!why || props.status === 'connecting') return null;
  return (
    <div data-testid="login-why">
      <Notice kind={props.status === 'login_refused' ? 'error' : 'info'}>
        {t(why)}
        {props.status === 'login_refused' && (
          <>
            <br />
            <span class="muted">{t('streamLoginRefusedHint')}</span>
          </>
        )}
      </Notice>
    </div>
  );
}

function AITab(props: { channel: HubChannelDTO; dirty: boolean; intervalError?: string; onChange: (c: HubChannelDTO) => void; onSave: () => Promise<boolean>; onWorkflow: () => Promise<void> }) {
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
      <Field label={t('snapshotInterval')} hint={t('intervalRange')} error={props.intervalError}>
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

type Size = { width: number; height: number };

// The streams of this page's channel alone: a camera of several channels
// has a page for each.
function ProfilesTab(props: { device: DeviceDTO; channelId: string; onSaved: () => void }) {
  const profiles = (props.device.channels ?? []).find((ch) => ch.id === props.channelId)?.profiles ?? [];
  const only = profiles.length === 1;
  // A profile the camera reports no size for is measured on the live
  // stream, when it is the channel's one stream (the one live view shows).
  // The motion settings' frame size is not it: motion runs on smaller frames.
  const unsized = only && !(profiles[0].width && profiles[0].height);
  // A new address is a new picture: measured again once saved. The hub
  // starts pulling it a moment later, so the measurement is also taken
  // again whenever the hub says what its pages show changed (its stream
  // went away or came up): one taken from the stream before it followed
  // the address does not stay.
  const url = only ? profiles[0].url : '';
  const [measured, setMeasured] = useState<Size | 'measuring' | null>(null);
  const [notices, setNotices] = useState(0);
  useEffect(() => (unsized ? on('sync', () => setNotices((n) => n + 1)) : undefined), [unsized]);
  useEffect(() => {
    if (unsized) setMeasured('measuring');
  }, [props.channelId, unsized, url]);
  useEffect(() => {
    if (!unsized) return;
    const ctl = new AbortController();
    livePictureSize(props.channelId, ctl.signal).then(
      (size) => !ctl.signal.aborted && setMeasured(size),
      // A measurement after a notice that fails keeps what was measured.
      () => !ctl.signal.aborted && setMeasured((was) => (was === 'measuring' ? null : was)),
    );
    return () => ctl.abort();
  }, [props.channelId, unsized, url, notices]);
  return (
    <div class="stack">
      {profiles.length === 0 && <p class="muted">{t('noProfiles')}</p>}
      {profiles.map((p) => (
        <ProfileForm profile={p} size={p.width && p.height ? { width: p.width, height: p.height } : only ? measured : null} onSaved={props.onSaved} />
      ))}
    </div>
  );
}

function ProfileForm(props: { profile: ProfileDTO; size: Size | 'measuring' | null; onSaved: () => void }) {
  const [draft, setDraft] = useState(props.profile);
  const [msg, setMsg] = useState<Msg>(null);
  const [errors, setErrors] = useState<FieldErrors>({});
  // The profile as the hub holds it now, with the user's unsaved changes
  // kept on top.
  const base = useRef(props.profile);
  useEffect(() => {
    const before = base.current;
    base.current = props.profile;
    setDraft((d) => rebase(d, before, props.profile));
  }, [props.profile]);
  const dirty = !same(draft, props.profile);
  const save = async (e: Event) => {
    e.preventDefault();
    setErrors({});
    try {
      const p = draft;
      await put(`/profiles/${encodeURIComponent(p.id)}`, {
        id: p.id, name: p.name, url: p.url, token: p.token, snapshotUrl: p.snapshotUrl, width: p.width, height: p.height, channelId: p.channelId, transport: p.transport,
      }, { ifMatch: props.profile.revision });
      setMsg({ kind: 'success', text: t('saved') });
      props.onSaved();
    } catch (err) {
      const now = changedRecord<ProfileDTO>(err);
      if (now) {
        setMsg(changedMsg(props.profile, now, PROFILE_LABELS));
        props.onSaved();
        return;
      }
      failed(err, ['name', 'url'], setErrors, setMsg);
    }
  };
  return (
    <form class="card profile" onSubmit={save} data-testid="profile">
      {msg && <Notice kind={msg.kind}>{msg.text}</Notice>}
      <Field label={t('profileName')} error={errors.name}>
        <input name="profileName" value={draft.name} onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })} />
      </Field>
      <Field label={t('streamAddress')} hint={leavesPasswordBehind(props.profile.url, draft.url) ? t('passwordForNewAddress') : undefined} error={errors.url}>
        <input name="streamUrl" value={draft.url} onInput={(e) => setDraft({ ...draft, url: (e.target as HTMLInputElement).value })} />
      </Field>
      {/* The hub pulls every stream over RTSP on TCP, whatever the profile's stored transport says. */}
      <dl class="facts" data-testid="profile-in-use">
        <dt>{t('transport')}</dt>
        <dd>{t('transportInUse')}</dd>
        <dt>{t('pictureSize')}</dt>
        <dd>{props.size === 'measuring' ? t('sizeMeasuring') : props.size ? `${props.size.width} × ${props.size.height}` : t('sizeUnknown')}</dd>
      </dl>
      <button class="button primary" type="submit" disabled={!dirty}>{t('save')}</button>
    </form>
  );
}

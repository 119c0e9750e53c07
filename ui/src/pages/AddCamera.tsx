import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, BASE, authHeaders, errorFrom, get, post, put, refusal, unauthorized } from '../api';
import { t, tn } from '../i18n';
import { track } from '../analytics';
import type { DeviceDTO, OnvifRecord } from '../types';
import { Dialog, Field, Notice, Spinner } from '../components/ui';
import { Icon } from '../components/Icon';
import { alreadyAdded, isStreamAddress, placeOf } from '../util';

type Step = 'choose' | 'search' | 'credentials' | 'manual' | 'existing';

// Reads the discovery stream as it arrives: one camera per non-blank line.
export async function readDiscovery(signal: AbortSignal, onCamera: (c: OnvifRecord) => void): Promise<void> {
  const res = await fetch(`${BASE}/onvif/discover`, { headers: authHeaders(), signal });
  if (res.status === 401) await unauthorized(res);
  // A hub that could not scan says why (503): not the same as finding nobody.
  if (!res.ok) throw await errorFrom(res);
  if (!res.body) throw new ApiError(res.statusText, res.status);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffered = '';
  const take = (line: string) => {
    if (line.trim() === '') return;
    try {
      const rec = JSON.parse(line);
      if (rec && typeof rec === 'object' && typeof rec.hostname === 'string') onCamera(rec as OnvifRecord);
    } catch {
      // A broken line is skipped; the rest of the stream still counts.
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffered += decoder.decode(value, { stream: true });
    let nl: number;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      take(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
    }
  }
  take(buffered + decoder.decode());
}

function errorText(err: unknown): string {
  if (err instanceof ApiError) {
    if (err.code === 'device_auth_required') return t('deviceAuthFailed');
    if (err.code === 'hub_required') return t('hubRequired');
    if (err.transport) return t('networkError');
    return err.message;
  }
  return t('networkError');
}

export function AddCameraWizard(props: { onClose: (added: boolean) => void }) {
  const [step, setStepRaw] = useState<Step>('choose');
  const stepRef = useRef<Step>('choose');
  const setStep = (s: Step) => {
    stepRef.current = s;
    setStepRaw(s);
    track('add_camera_wizard_step', { step: s });
  };
  useEffect(() => {
    track('add_camera_wizard_opened');
  }, []);
  const close = (completed: boolean) => {
    track('add_camera_wizard_closed', { step: stepRef.current, completed });
    props.onClose(completed);
  };

  const [found, setFound] = useState<OnvifRecord[]>([]);
  const [known, setKnown] = useState<DeviceDTO[]>([]);
  const [searching, setSearching] = useState(false);
  const [chosen, setChosen] = useState<OnvifRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ctl = useRef<AbortController | null>(null);
  useEffect(() => () => ctl.current?.abort(), []);

  const search = async () => {
    ctl.current?.abort();
    const c = new AbortController();
    ctl.current = c;
    setFound([]);
    setError(null);
    setSearching(true);
    const seen = new Set<string>();
    get<DeviceDTO[]>('/devices').then((d) => setKnown(d ?? []), () => undefined);
    try {
      await readDiscovery(c.signal, (cam) => {
        const key = cam.urn || `${cam.hostname}:${cam.port}:${cam.path}`;
        if (seen.has(key)) return;
        seen.add(key);
        setFound((list) => [...list, cam]);
      });
    } catch (err) {
      if ((err as Error).name !== 'AbortError') setError(errorText(err));
    } finally {
      if (ctl.current === c) setSearching(false);
    }
  };

  // Credentials for a camera found on the network.
  const [user, setUser] = useState('');
  const [pass, setPass] = useState('');
  const addFound = async (e: Event) => {
    e.preventDefault();
    if (!chosen) return;
    setBusy(true);
    setError(null);
    try {
      await post('/devices/onvif/add', {
        // A camera is named: by what discovery found, else by its host.
        name: chosen.name?.trim() || chosen.hostname,
        hostname: chosen.hostname,
        port: String(chosen.port ?? ''),
        urn: chosen.urn ?? '',
        mac: chosen.mac ?? '',
        serialNumber: '',
        username: user,
        password: pass,
        path: chosen.path ?? '',
        hardware: chosen.hardware ?? '',
      });
      close(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  // A camera typed in by hand; the hub's refusals shown beside the fields
  // they are about.
  const [manual, setManual] = useState({ name: '', address: '', port: '80', username: '', password: '' });
  const [manualErrors, setManualErrors] = useState<Partial<Record<keyof typeof manual, string>>>({});
  const portNumber = Number(manual.port);
  // A stream address carries its own port; only a host name is asked for one.
  const manualStream = isStreamAddress(manual.address);
  const portValid = manualStream || (/^\d+$/.test(manual.port) && portNumber >= 1 && portNumber <= 65535);
  const manualValid = manual.name.trim() !== '' && manual.address.trim() !== '' && portValid;
  const addManual = async (e: Event) => {
    e.preventDefault();
    if (!manualValid) return;
    setBusy(true);
    setError(null);
    setManualErrors({});
    const address = manual.address.trim();
    // A stream address is taken as it is; a host name is asked over ONVIF.
    const body: Partial<DeviceDTO> = manualStream
      ? { name: manual.name.trim(), url: address, deviceType: 'stream', username: manual.username, password: manual.password }
      : {
          name: manual.name.trim(),
          url: `http://${address}:${portNumber}/onvif/device_service`,
          host: address,
          port: portNumber,
          deviceType: 'onvif',
          username: manual.username,
          password: manual.password,
        };
    try {
      await post('/devices', body);
      close(true);
    } catch (err) {
      // The address field holds what the hub calls the url (a stream's) or
      // the host (an ONVIF camera's).
      const r = refusal(err);
      const beside: Record<string, keyof typeof manual> = { name: 'name', url: 'address', host: 'address', hostname: 'address', port: 'port', username: 'username', password: 'password' };
      if (r && beside[r.field]) setManualErrors({ [beside[r.field]]: r.text });
      else setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  // A camera of the account that this hub does not serve yet.
  const [existing, setExisting] = useState<DeviceDTO[] | null>(null);
  useEffect(() => {
    if (step !== 'existing') return;
    Promise.all([get<DeviceDTO[]>('/devices'), get<DeviceDTO[]>('/hubs/current/devices').catch(() => [] as DeviceDTO[])])
      .then(([all, mine]) => {
        const ids = new Set((mine ?? []).map((d) => d.id));
        setExisting((all ?? []).filter((d) => !ids.has(d.id) && !d.deleted));
      })
      .catch((err) => setError(errorText(err)));
  }, [step]);
  const assign = async (d: DeviceDTO) => {
    setBusy(true);
    setError(null);
    try {
      await put(`/devices/${encodeURIComponent(d.id)}/assign`, {});
      close(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const back = (
    <button class="button" onClick={() => { setError(null); setStep('choose'); }}>
      <Icon name="left" size={16} /> {t('back')}
    </button>
  );

  return (
    <Dialog title={t('addCamera')} onClose={() => close(false)} wide>
      {error && <Notice kind="error">{error}</Notice>}
      {step === 'choose' && (
        <div class="choices">
          <button class="choice" onClick={() => { setStep('search'); search(); }}>
            <Icon name="search" size={28} />
            <strong>{t('addSearch')}</strong>
            <span class="muted">{t('addSearchBody')}</span>
          </button>
          <button class="choice" onClick={() => setStep('manual')}>
            <Icon name="edit" size={28} />
            <strong>{t('addManual')}</strong>
            <span class="muted">{t('addManualBody')}</span>
          </button>
          <button class="choice" onClick={() => setStep('existing')}>
            <Icon name="cameras" size={28} />
            <strong>{t('addExisting')}</strong>
            <span class="muted">{t('addExistingBody')}</span>
          </button>
        </div>
      )}
      {step === 'search' && (
        <div>
          <div class="row-between">
            <p>{searching ? t('searching') : found.length === 0 ? t('searchNone') : tn('searchDone', found.length)}</p>
            <button class="button" onClick={search} disabled={searching}>
              <Icon name="retry" size={16} /> {t('searchAgain')}
            </button>
          </div>
          <ul class="card-list" data-testid="discovered">
            {found.map((cam) => {
              const added = alreadyAdded(cam, known);
              const place = placeOf(cam.location);
              return (
                <li class="card row" data-testid="discovered-camera">
                  <div class="grow">
                    <div class="row-title">
                      {cam.name || cam.hardware || cam.hostname}
                      {added && <span class="badge-inline" data-testid="already-added">{t('alreadyAdded')}</span>}
                    </div>
                    <div class="muted">
                      {[place, cam.hardware && cam.hardware !== cam.name ? cam.hardware : '', `${cam.hostname}:${cam.port}`].filter((x) => x).join(' · ')}
                    </div>
                  </div>
                  <button class="button primary small" disabled={added} onClick={() => { setChosen(cam); setUser(''); setPass(''); setError(null); setStep('credentials'); }}>
                    {t('add')}
                  </button>
                </li>
              );
            })}
          </ul>
          {searching && <Spinner />}
          <div class="dialog-nav">{back}</div>
        </div>
      )}
      {step === 'credentials' && chosen && (
        <form onSubmit={addFound}>
          <p>{t('credentialsFor', { name: chosen.name || chosen.hostname })}</p>
          <Field label={t('username')}>
            <input name="username" autocomplete="off" value={user} onInput={(e) => setUser((e.target as HTMLInputElement).value)} />
          </Field>
          <Field label={t('password')}>
            <input name="password" type="password" autocomplete="new-password" value={pass} onInput={(e) => setPass((e.target as HTMLInputElement).value)} />
          </Field>
          <div class="dialog-nav">
            <button type="button" class="button" onClick={() => setStep('search')}>
              <Icon name="left" size={16} /> {t('back')}
            </button>
            <button class="button primary" type="submit" disabled={busy}>{busy ? t('adding') : t('add')}</button>
          </div>
        </form>
      )}
      {step === 'manual' && (
        <form onSubmit={addManual} noValidate>
          <Field label={t('cameraName')} error={manualErrors.name}>
            <input name="name" value={manual.name} onInput={(e) => setManual({ ...manual, name: (e.target as HTMLInputElement).value })} />
          </Field>
          <Field label={t('address')} hint={t('addressHint')} error={manualErrors.address}>
            <input name="address" value={manual.address} onInput={(e) => setManual({ ...manual, address: (e.target as HTMLInputElement).value })} />
          </Field>
          {!manualStream && (
            <Field label={t('port')} error={manual.port !== '' && !portValid ? t('portRange') : manualErrors.port}>
              <input name="port" inputMode="numeric" value={manual.port} onInput={(e) => setManual({ ...manual, port: (e.target as HTMLInputElement).value })} />
            </Field>
          )}
          <Field label={t('username')} error={manualErrors.username}>
            <input name="username" autocomplete="off" value={manual.username} onInput={(e) => setManual({ ...manual, username: (e.target as HTMLInputElement).value })} />
          </Field>
          <Field label={t('password')} error={manualErrors.password}>
            <input name="password" type="password" autocomplete="new-password" value={manual.password} onInput={(e) => setManual({ ...manual, password: (e.target as HTMLInputElement).value })} />
          </Field>
          <div class="dialog-nav">
            {back}
            <button class="button primary" type="submit" disabled={!manualValid || busy}>{busy ? t('adding') : t('add')}</button>
          </div>
        </form>
      )}
      {step === 'existing' && (
        <div>
          {existing === null ? (
            <Spinner />
          ) : existing.length === 0 ? (
            <p class="muted">{t('noUnassigned')}</p>
          ) : (
            <ul class="card-list">
              {existing.map((d) => (
                <li class="card row">
                  <div class="grow">
                    <div class="row-title">{d.name}</div>
                    <div class="muted">{d.host ?? d.deviceType}</div>
                  </div>
                  <button class="button primary small" disabled={busy} onClick={() => assign(d)}>{t('assign')}</button>
                </li>
              ))}
            </ul>
          )}
          <div class="dialog-nav">{back}</div>
        </div>
      )}
    </Dialog>
  );
}

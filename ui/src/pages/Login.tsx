import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { t } from '../i18n';
import { Keys, remove, save } from '../storage';
import { sessionEndStore, userStore } from '../session';
import { useStore } from '../store';
import { isEmail } from '../util';
import type { HealthDTO, UserDTO } from '../types';
import { Dialog, Field, Notice } from '../components/ui';

export function LoginPage() {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [forgotOpen, setForgotOpen] = useState(false);
  const [signupURL, setSignupURL] = useState<string | null>(null);
  const ended = useStore(sessionEndStore);

  useEffect(() => {
    get<HealthDTO>('/health', { keep401: true })
      .then((h) => h?.platformWebURL && setSignupURL(h.platformWebURL.replace(/\/+$/, '') + '/signup'))
      .catch(() => undefined);
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    if (email.trim() === '' || password === '') {
      setError(t('loginInvalidData'));
      return;
    }
    setBusy(true);
    try {
      const answer = await post<{ accessToken?: string }>('/auth/login', { email: email.trim(), password }, { keep401: true });
      if (!answer?.accessToken) {
        setError(t('loginInvalid'));
        return;
      }
      save(Keys.accessToken, answer.accessToken);
      const user = await get<UserDTO>('/users/profile', { keep401: true });
      save(Keys.user, user);
      sessionEndStore.set(null);
      userStore.set(user);
    } catch (err) {
      remove(Keys.accessToken);
      if (err instanceof ApiError && err.transport) setError(t('loginNetwork'));
      else if (err instanceof ApiError && err.status === 401) setError(t('loginInvalid'));
      else if (err instanceof ApiError && err.status === 400) setError(t('loginInvalidData'));
      else setError(t('loginFailed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="auth-screen">
      <form class="auth-card" onSubmit={submit} noValidate>
        <div class="auth-brand">
          <img src="/images/icon-light.svg" alt="" width={40} height={40} />
          <h1>{t('loginTitle')}</h1>
          <p class="muted">{t('loginSubtitle')}</p>
        </div>
        {ended && !error && (
          <Notice kind="info">{t(ended === 'replaced' ? 'sessionReplaced' : 'sessionEnded')}</Notice>
        )}
        {error && <Notice kind="error">{error}</Notice>}
        <Field label={t('email')}>
          <input type="email" name="email" autocomplete="username" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} required />
        </Field>
        <Field label={t('password')}>
          <input type="password" name="password" autocomplete="current-password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} required />
        </Field>
        <button class="button primary block" type="submit" disabled={busy}>
          {busy ? t('signingIn') : t('signIn')}
        </button>
        <div class="auth-links">
          <button type="button" class="link" onClick={() => setForgotOpen(true)}>{t('forgotPassword')}</button>
          {signupURL && <a class="link" href={signupURL} target="_blank" rel="noopener noreferrer">{t('signUp')}</a>}
        </div>
      </form>
      {forgotOpen && <ForgotPasswordDialog initial={email} onClose={() => setForgotOpen(false)} />}
    </div>
  );
}

function ForgotPasswordDialog(props: { initial: string; onClose: () => void }) {
  const [address, setAddress] = useState(props.initial);
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const valid = isEmail(address);
  const send = async () => {
    if (!valid) return;
    setBusy(true);
    setError(null);
    try {
      await post('/auth/forgot-password', { email: address.trim() }, { keep401: true });
      setSent(true);
    } catch (err) {
      setError(err instanceof ApiError && err.transport ? t('loginNetwork') : t('forgotFailed'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('forgotTitle')}
      onClose={props.onClose}
      actions={
        sent ? (
          <button class="button primary" onClick={props.onClose}>{t('close')}</button>
        ) : (
          <>
            <button class="button" onClick={props.onClose}>{t('cancel')}</button>
            <button class="button primary" disabled={!valid || busy} onClick={send}>{t('send')}</button>
          </>
        )
      }
    >
      {sent ? (
        <Notice kind="success">{t('forgotSent')}</Notice>
      ) : (
        <>
          <p>{t('forgotBody')}</p>
          {error && <Notice kind="error">{error}</Notice>}
          <Field label={t('email')} error={address !== '' && !valid ? t('invalidEmail') : null}>
            <input type="email" value={address} onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
          </Field>
        </>
      )}
    </Dialog>
  );
}

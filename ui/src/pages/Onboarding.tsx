import { useEffect, useState } from 'preact/hooks';
import { ApiError, post } from '../api';
import { t } from '../i18n';
import { navigate } from '../router';
import { configStore } from '../session';
import { Keys, save } from '../storage';
import type { HubDTO } from '../types';
import { Field, Notice } from '../components/ui';

export function OnboardingPage() {
  const [step, setStep] = useState<1 | 2>(1);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState(0);
  const trimmed = name.trim();
  const tooShort = trimmed.length < 2;

  const create = async (e: Event) => {
    e.preventDefault();
    setError(null);
    if (tooShort) {
      setError(t('hubNameTooShort'));
      return;
    }
    setBusy(true);
    try {
      const hub = await post<HubDTO>('/hubs', { name: trimmed });
      save(Keys.hubName, hub?.name ?? trimmed);
      save(Keys.onboardingCompleted, true);
      const config = configStore.get();
      if (config) configStore.set({ ...config, isOnboardingCompleted: true });
      setStep(2);
    } catch (err) {
      setError(err instanceof ApiError && !err.transport ? err.message : t('networkError'));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (step !== 2) return;
    const timer = window.setInterval(() => {
      setProgress((p) => {
        const next = Math.min(100, p + 10);
        if (next === 100) {
          window.clearInterval(timer);
          window.setTimeout(() => navigate('/cameras', { replace: true, force: true }), 300);
        }
        return next;
      });
    }, 120);
    return () => window.clearInterval(timer);
  }, [step]);

  return (
    <div class="auth-screen">
      <div class="auth-card">
        <div class="steps" aria-label={t('onboardingSteps')}>
          <span class={step === 1 ? 'step active' : 'step done'}>1</span>
          <span class="step-line" />
          <span class={step === 2 ? 'step active' : 'step'}>2</span>
        </div>
        {step === 1 ? (
          <form onSubmit={create} noValidate>
            <h1>{t('onboardingTitle')}</h1>
            <p class="muted">{t('onboardingBody')}</p>
            {error && <Notice kind="error">{error}</Notice>}
            <Field label={t('hubName')} hint={t('hubNameHint')}>
              <input name="hubName" value={name} maxLength={64} onInput={(e) => setName((e.target as HTMLInputElement).value)} autofocus />
            </Field>
            <button class="button primary block" type="submit" disabled={busy}>{t('continue')}</button>
          </form>
        ) : (
          <div>
            <h1>{t('onboardingPreparing')}</h1>
            <p class="muted">{t('onboardingPreparingBody')}</p>
            <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress}>
              <div class="progress-bar" style={{ width: `${progress}%` }} />
            </div>
            <p class="progress-label">{progress} %</p>
          </div>
        )}
      </div>
    </div>
  );
}

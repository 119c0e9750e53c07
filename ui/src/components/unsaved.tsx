import { useEffect, useRef } from 'preact/hooks';
import { setGuard } from '../router';
import { Store, useStore } from '../store';
import { Dialog } from './ui';
import { t } from '../i18n';

interface Pending { proceed: () => void; save: () => Promise<boolean> }
const pending = new Store<Pending | null>(null);

// While `dirty` holds, leaving the page asks whether to save, discard or stay.
export function useUnsavedChanges(dirty: boolean, save: () => Promise<boolean>): void {
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    if (!dirty) return;
    setGuard((proceed) => {
      pending.set({ proceed, save: () => saveRef.current() });
      return true;
    });
    const onUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => {
      setGuard(null);
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [dirty]);
}

export function UnsavedDialog() {
  const p = useStore(pending);
  if (!p) return null;
  const leave = () => {
    pending.set(null);
    setGuard(null);
    p.proceed();
  };
  return (
    <Dialog
      title={t('unsavedTitle')}
      onClose={() => pending.set(null)}
      actions={
        <>
          <button class="button" onClick={() => pending.set(null)}>{t('cancel')}</button>
          <button class="button danger" onClick={leave}>{t('discard')}</button>
          <button
            class="button primary"
            onClick={async () => {
              if (await p.save()) leave();
              else pending.set(null);
            }}
          >
            {t('save')}
          </button>
        </>
      }
    >
      <p>{t('unsavedBody')}</p>
    </Dialog>
  );
}

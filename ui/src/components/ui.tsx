import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { Icon } from './Icon';
import { t } from '../i18n';
import { classes } from '../util';

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean; testId?: string }) {
  return (
    <label class={classes('switch', props.disabled && 'disabled')}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        data-testid={props.testId}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
      <span class="track" aria-hidden="true"><span class="thumb" /></span>
      <span class="switch-label">{props.label}</span>
    </label>
  );
}

// Makes everything on the page but `el` and its ancestors inert (out of reach
// of the keyboard, the pointer and assistive technology); returns the undo.
function inertOutside(el: HTMLElement): () => void {
  const made: Element[] = [];
  for (let node: HTMLElement | null = el; node && node !== document.body; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement?.children ?? [])) {
      if (sibling === node || sibling.hasAttribute('inert') || sibling.tagName === 'SCRIPT') continue;
      sibling.setAttribute('inert', '');
      made.push(sibling);
    }
  }
  return () => made.forEach((e) => e.removeAttribute('inert'));
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; actions?: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const overlay = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') props.onClose();
    };
    window.addEventListener('keydown', onKey);
    // A modal dialog: the page behind it cannot be reached while it is open.
    const restore = overlay.current ? inertOutside(overlay.current) : () => {};
    ref.current?.querySelector<HTMLElement>('input, select, textarea, button')?.focus();
    return () => {
      window.removeEventListener('keydown', onKey);
      restore();
    };
  }, []);
  return (
    <div class="overlay" ref={overlay} onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={classes('dialog', props.wide && 'wide')} role="dialog" aria-modal="true" aria-label={props.title} ref={ref}>
        <header>
          <h2>{props.title}</h2>
          <button class="icon-button" onClick={props.onClose} aria-label={t('close')}>
            <Icon name="close" />
          </button>
        </header>
        <div class="dialog-body">{props.children}</div>
        {props.actions && <footer>{props.actions}</footer>}
      </div>
    </div>
  );
}

export function Tabs<K extends string>(props: { tabs: { key: K; label: string }[]; active: K; onSelect: (k: K) => void }) {
  return (
    <div class="tabs" role="tablist">
      {props.tabs.map((tab) => (
        <button
          role="tab"
          aria-selected={tab.key === props.active}
          class={classes('tab', tab.key === props.active && 'active')}
          onClick={() => props.onSelect(tab.key)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}

export function Field(props: { label: string; children: ComponentChildren; hint?: string; error?: string | null }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && !props.error && <span class="hint">{props.hint}</span>}
      {props.error && <span class="field-error" role="alert">{props.error}</span>}
    </label>
  );
}

export function Spinner() {
  return <span class="spinner" role="status" aria-label={t('loading')} />;
}

export function Notice(props: { kind?: 'error' | 'success' | 'info'; children: ComponentChildren }) {
  return (
    <div class={classes('notice', props.kind ?? 'info')} role={props.kind === 'error' ? 'alert' : 'status'}>
      {props.children}
    </div>
  );
}

export function PageHeader(props: { title: string; children?: ComponentChildren }) {
  return (
    <div class="page-header">
      <h1>{props.title}</h1>
      <div class="page-actions">{props.children}</div>
    </div>
  );
}

// A question with a cancel and a dangerous confirm button.
export function ConfirmDialog(props: { title: string; body: string; confirm: string; onConfirm: () => void; onCancel: () => void }) {
  return (
    <Dialog
      title={props.title}
      onClose={props.onCancel}
      actions={
        <>
          <button class="button" onClick={props.onCancel}>{t('cancel')}</button>
          <button class="button danger" onClick={props.onConfirm}>{props.confirm}</button>
        </>
      }
    >
      <p>{props.body}</p>
    </Dialog>
  );
}

export function BackButton(props: { onClick: () => void }) {
  return (
    <button class="button" onClick={props.onClick}>
      <Icon name="left" size={16} /> {t('back')}
    </button>
  );
}

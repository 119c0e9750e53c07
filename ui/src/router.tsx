import { useEffect, useState } from 'preact/hooks';

// Client-side pages on the history API. A page holding unsaved changes
// installs a guard; leaving it then asks the guard first.

export interface Location { path: string; search: string }

type Guard = (proceed: () => void) => boolean; // true: the guard took over the navigation
let guard: Guard | null = null;
const listeners = new Set<(loc: Location) => void>();

export function current(): Location {
  return { path: window.location.pathname, search: window.location.search };
}

function notify() {
  const loc = current();
  for (const l of [...listeners]) l(loc);
}

export function navigate(to: string, opts: { replace?: boolean; force?: boolean } = {}): void {
  const go = () => {
    if (opts.replace) window.history.replaceState(null, '', to);
    else window.history.pushState(null, '', to);
    notify();
  };
  if (!opts.force && guard && guard(go)) return;
  go();
}

export function setGuard(g: Guard | null): void {
  guard = g;
}

window.addEventListener('popstate', () => {
  if (guard) {
    // Put the page back and let the guard decide about the move the user asked for.
    const target = window.location.pathname + window.location.search;
    window.history.go(1);
    setTimeout(() => {
      if (!guard || !guard(() => navigate(target, { force: true }))) navigate(target, { force: true });
    }, 0);
    return;
  }
  notify();
});

export function useLocation(): Location {
  const [loc, setLoc] = useState(current());
  useEffect(() => {
    listeners.add(setLoc);
    return () => {
      listeners.delete(setLoc);
    };
  }, []);
  return loc;
}

export function match(pattern: string, path: string): Record<string, string> | null {
  const p = pattern.split('/').filter(Boolean);
  const s = path.split('/').filter(Boolean);
  const params: Record<string, string> = {};
  for (let i = 0; i < p.length; i++) {
    if (p[i] === '*') return params;
    if (i >= s.length) return null;
    if (p[i].startsWith(':')) params[p[i].slice(1)] = decodeURIComponent(s[i]);
    else if (p[i] !== s[i]) return null;
  }
  return p.length === s.length ? params : null;
}

export function query(search: string, name: string): string | null {
  return new URLSearchParams(search).get(name);
}

export function Link(props: { href: string; class?: string; children?: preact.ComponentChildren; 'aria-current'?: 'page' | undefined }) {
  return (
    <a
      href={props.href}
      class={props.class}
      aria-current={props['aria-current']}
      onClick={(e) => {
        if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(props.href);
      }}
    >
      {props.children}
    </a>
  );
}

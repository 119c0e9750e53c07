import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { Icon } from './Icon';
import { Link, navigate, useLocation } from '../router';
import { t, type MessageKey } from '../i18n';
import { signOut, userStore } from '../session';
import { useStore } from '../store';
import { classes } from '../util';

const items: { href: string; opens: string; icon: string; label: MessageKey }[] = [
  { href: '/live', opens: '/live', icon: 'live', label: 'navLive' },
  { href: '/groups', opens: '/groups', icon: 'groups', label: 'navGroups' },
  { href: '/cameras', opens: '/cameras', icon: 'cameras', label: 'navCameras' },
  { href: '/events', opens: '/events', icon: 'events', label: 'navEvents' },
  { href: '/system-settings', opens: '/settings', icon: 'settings', label: 'navSettings' },
];

export function Layout(props: { children: ComponentChildren }) {
  const loc = useLocation();
  const user = useStore(userStore);
  const [open, setOpen] = useState(false);
  return (
    <div class={classes('shell', open && 'nav-open')}>
      <nav class="sidenav" aria-label={t('navigation')}>
        <div class="brand">
          <img src="/images/icon-light.svg" alt="" width={28} height={28} />
          <span>BriSol Hub</span>
          <button class="icon-button nav-toggle" onClick={() => setOpen(!open)} aria-label={t('menu')}>
            <Icon name="menu" />
          </button>
        </div>
        <ul>
          {items.map((item) => {
            const active = loc.path === item.opens || loc.path.startsWith(item.opens + '/');
            return (
              <li>
                <a
                  href={item.href}
                  class={classes('nav-item', active && 'active')}
                  aria-current={active ? 'page' : undefined}
                  onClick={(e) => {
                    e.preventDefault();
                    setOpen(false);
                    navigate(item.opens);
                  }}
                >
                  <Icon name={item.icon} />
                  <span>{t(item.label)}</span>
                </a>
              </li>
            );
          })}
        </ul>
        <div class="nav-footer">
          {user && <span class="nav-user" title={user.email}>{user.name || user.email}</span>}
          <button class="nav-item" onClick={() => signOut()}>
            <Icon name="logout" />
            <span>{t('signOut')}</span>
          </button>
        </div>
      </nav>
      <main class="content">{props.children}</main>
    </div>
  );
}

export { Link };

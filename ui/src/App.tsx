import { useEffect, useState } from 'preact/hooks';
import { get, ApiError, REPLACED_SESSION } from './api';
import { on } from './bus';
import { track } from './analytics';
import { match, navigate, useLocation } from './router';
import { configStore, rememberWanted, signOut, takeWanted, userStore } from './session';
import { useStore } from './store';
import { startPush, stopPush } from './push';
import { pageName } from './util';
import { languageStore } from './i18n';
import type { ConfigDTO } from './types';
import { Layout } from './components/Layout';
import { UnsavedDialog } from './components/unsaved';
import { Spinner } from './components/ui';
import { LoginPage } from './pages/Login';
import { OnboardingPage } from './pages/Onboarding';
import { LivePage, LiveOnePage } from './pages/Live';
import { GroupsPage, GroupLivePage } from './pages/Groups';
import { EventsPage } from './pages/Events';
import { CamerasPage } from './pages/Cameras';
import { CameraConfigurePage } from './pages/CameraConfigure';
import { SettingsPage } from './pages/Settings';

// Where a signed-in user belongs, from the hub's settings.
export async function routeSignedIn(path: string): Promise<void> {
  let config: ConfigDTO;
  try {
    config = await get<ConfigDTO>('/config/', { keep401: true });
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) {
      signOut(err.message === REPLACED_SESSION ? 'replaced' : 'ended');
      return;
    }
    navigate('/onboarding', { replace: true, force: true });
    return;
  }
  configStore.set(config);
  if (!config.isOnboardingCompleted) {
    if (!path.startsWith('/onboarding')) navigate('/onboarding', { replace: true, force: true });
    return;
  }
  if (path.startsWith('/login') || path.startsWith('/onboarding')) {
    navigate(takeWanted() ?? '/cameras', { replace: true, force: true });
  }
}

function Routes(props: { path: string }) {
  const path = props.path;
  let m: Record<string, string> | null;
  if ((m = match('/live/:channelId', path))) return <LiveOnePage channelId={m.channelId} />;
  if (match('/live', path)) return <LivePage />;
  if ((m = match('/groups/:id', path))) return <GroupLivePage id={m.id} />;
  if (match('/groups', path)) return <GroupsPage />;
  if (match('/events', path)) return <EventsPage />;
  if (match('/cameras/configure', path)) return <CameraConfigurePage />;
  if (match('/cameras', path) || match('/cameras/:id', path)) return <CamerasPage />;
  if (match('/settings', path)) return <SettingsPage />;
  return (
    <div class="page">
      <h1>404</h1>
    </div>
  );
}

const redirects: Record<string, string> = { '/': '/live', '/recordings': '/events', '/system-settings': '/settings' };

export function App() {
  const loc = useLocation();
  const user = useStore(userStore);
  useStore(languageStore);
  const [checked, setChecked] = useState(false);

  // Page moves that need no answer from the hub.
  useEffect(() => {
    const to = redirects[loc.path];
    if (to) {
      navigate(to + loc.search, { replace: true, force: true });
      return;
    }
    if (!user && loc.path !== '/login') {
      rememberWanted(loc.path + loc.search);
      navigate('/login', { replace: true, force: true });
    }
  }, [loc.path, user]);

  // On load, and at each sign-in, the hub's settings decide where the user goes.
  useEffect(() => {
    if (!user) {
      setChecked(true);
      return;
    }
    setChecked(false);
    routeSignedIn(window.location.pathname).finally(() => setChecked(true));
  }, [user?.id ?? null]);

  // A signed-in user who opens the sign-in or first-use page after first use is sent on.
  useEffect(() => {
    if (!user || !checked) return;
    const config = configStore.get();
    if (config?.isOnboardingCompleted && (loc.path === '/login' || loc.path.startsWith('/onboarding'))) {
      navigate('/cameras', { replace: true, force: true });
    }
  }, [loc.path, checked]);

  useEffect(() => {
    if (!user) return;
    startPush();
    return () => stopPush();
  }, [user?.id ?? null]);

  useEffect(() => {
    const offs = [
      on('unauthorized', (reason) => signOut(reason === REPLACED_SESSION ? 'replaced' : 'ended')),
      on('signout', () => signOut()),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  useEffect(() => {
    if (user) track('page_viewed', { page: pageName(loc.path) });
  }, [loc.path]);

  if (loc.path === '/login') return <LoginPage />;
  if (!user || !checked || redirects[loc.path]) {
    return (
      <div class="center-screen">
        <Spinner />
      </div>
    );
  }
  if (loc.path.startsWith('/onboarding')) return <OnboardingPage />;
  return (
    <>
      <Layout>
        <Routes path={loc.path} />
      </Layout>
      <UnsavedDialog />
    </>
  );
}

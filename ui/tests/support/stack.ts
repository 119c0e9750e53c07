// The peers of the browser tests, all on loopback: the fake cloud with one
// user, the RTSP test camera, and the real daemon (`brisol serve`) on a store
// seeded by `hubdev seed`. Every process is started here and stopped by pid.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { request as httpsRequest } from 'node:https';

export const USER = { email: 'owner@example.com', password: 'secret-pass' };

export function env(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the tests run from CTest: ctest -R ui)`);
  return v;
}

export const sourceDir = () => env('BRISOL_SOURCE_DIR');

// Starts a child and waits (bounded) for the first output line that matches.
async function startUntil(cmd: string, args: string[], opts: { env?: NodeJS.ProcessEnv; ready: RegExp; timeoutMs: number; log: string }) {
  const child = spawn(cmd, args, { env: { ...process.env, ...opts.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines: string[] = [];
  const found = await new Promise<RegExpMatchArray>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${opts.log}: not ready within ${opts.timeoutMs} ms:\n${lines.slice(-20).join('\n')}`)), opts.timeoutMs);
    const onLine = (line: string) => {
      lines.push(line);
      const m = line.match(opts.ready);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    createInterface({ input: child.stdout! }).on('line', onLine);
    createInterface({ input: child.stderr! }).on('line', (l) => lines.push(l));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${opts.log} exited with ${code}:\n${lines.slice(-20).join('\n')}`));
    });
  });
  return { child, match: found, lines };
}

async function stopChild(child: ChildProcess | undefined, timeoutMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise<void>((r) => child.once('exit', () => r()));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  await exited;
  clearTimeout(timer);
}

export interface Cloud { child?: ChildProcess; control: string; ca: string; updates: string; core: string }

// The shared peers that the global set-up started.
export function sharedCloud(): Cloud {
  return JSON.parse(env('BRISOL_TEST_CLOUD')) as Cloud;
}
export function sharedCameras(): string[] {
  return JSON.parse(env('BRISOL_TEST_CAMERAS')) as string[];
}

export async function startCloud(): Promise<Cloud & { child: ChildProcess }> {
  // The daemon's "local" environment expects the fake cloud's default ports:
  // the tests run in a network namespace of their own, where they are free.
  const { child, match } = await startUntil(
    '/usr/bin/python3',
    [join(sourceDir(), 'tools/fakecloud/fakecloud.py'), '--user', `${USER.email}:${USER.password}`, '--ping-interval', '0'],
    { ready: /^READY (.*)$/, timeoutMs: 30000, log: 'fake cloud' },
  );
  const fields = Object.fromEntries(match[1].split(' ').map((kv) => kv.split('=', 2) as [string, string]));
  return { child, control: fields.control, ca: fields.ca, updates: fields.updates, core: fields.core };
}

export async function cloudCall(cloud: Cloud, method: string, path: string, body?: unknown) {
  const res = await fetch(cloud.control + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`fake cloud ${method} ${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

// The fake cloud refuses a request that does not match the API documents
// (api/*.yaml) and journals what was wrong: any such request fails the run.
export async function expectValidRequests(cloud: Cloud) {
  const refused = (await cloudCall(cloud, 'GET', '/journal?invalid=1')).entries as { method: string; path: string; invalid: string[] }[];
  if (refused.length > 0) {
    throw new Error(`the hub sent requests that do not match the API documents:\n${refused.map((e) => `${e.method} ${e.path}: ${e.invalid.join('; ')}`).join('\n')}`);
  }
}

export interface Cameras { child: ChildProcess; urls: string[] }

// Every test camera shows a scene that stands still: no browser test is
// about motion, and a moving one keeps each hub that records it seeing
// motion, and rendering event clips, for as long as the hub runs. Five
// pictures a second, a key frame each second: no test reads the rate, and
// every picture costs the camera, each hub that pulls it (its relay,
// recording and motion decoder) and the browser that shows it.
export const testScene = ['--still', '--fps', '5', '--gop', '5'];

export async function startCameras(
  paths: string[],
  picture: string[] = ['--width', '640', '--height', '360'],
): Promise<Cameras> {
  const args = [join(sourceDir(), 'tools/testcam/testcam.py'), '--port', '0', ...testScene, ...picture];
  for (const p of paths) args.push('--path', p);
  const { child, match } = await startUntil('/usr/bin/python3', args, { ready: /^READY (rtsp:\/\/[^/]+)/, timeoutMs: 30000, log: 'test camera' });
  // A path may carry a size of its own ("/sub=320x240"): its address is the path alone.
  return { child, urls: paths.map((p) => match[1] + p.split('=')[0]) };
}

// The test camera as a fake ONVIF camera on 127.0.0.1 (user "admin"), its
// service at a port of its own.
export async function startOnvifCamera(password: string): Promise<{ child: ChildProcess; onvifPort: number }> {
  const args = [join(sourceDir(), 'tools/testcam/testcam.py'), '--port', '0', ...testScene, '--width', '320', '--height', '240',
    '--onvif', '127.0.0.1:0', '--discovery-port', '0', '--onvif-password', password];
  const { child, lines } = await startUntil('/usr/bin/python3', args, { ready: /^READY /, timeoutMs: 30000, log: 'ONVIF test camera' });
  // Its service's address comes before READY.
  const service = lines.map((l) => l.match(/^ONVIF http:\/\/127\.0\.0\.1:(\d+)\//)).find((m) => m);
  if (!service) {
    await stopChild(child);
    throw new Error(`the ONVIF test camera named no service address:\n${lines.join('\n')}`);
  }
  return { child, onvifPort: Number(service[1]) };
}

// The daemon was built without its local API: nothing to test the interface against.
export class NoLocalAPI extends Error {
  constructor() {
    super('this brisol has no local API');
  }
}

export interface Hub {
  child: ChildProcess;
  base: string;
  dir: string;
  dataDir: string;
  log: () => string;
  db: string;
  stop: () => Promise<void>;
}

// A fresh store (this installation's hub and a channel per camera) and the
// daemon serving it on a port the system chose.
export async function startHub(cameraURLs: string[], cloud: Cloud = sharedCloud()): Promise<Hub> {
  const dir = mkdtempSync(join(tmpdir(), 'brisol-ui-'));
  const dataDir = join(dir, 'data');
  mkdirSync(dataDir, { recursive: true });
  const hubEnv: NodeJS.ProcessEnv = {
    BRISOL_DATA_DIR: dataDir,
    BRISOL_DAEMON_DIR: dataDir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_STATE_HOME: join(dir, 'state'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    HOME: dir,
    BRISOL_LISTEN: '127.0.0.1:0',
    BRISOL_CLOUD_CA_FILE: cloud.ca,
    BRISOL_UPDATE_BASE_URL: cloud.updates,
  };
  if (cameraURLs.length > 0) {
    const args = ['seed', dataDir, '--unsent'];
    for (const u of cameraURLs) args.push('--camera', u);
    execFileSync(env('BRISOL_HUBDEV'), args, { env: { ...process.env, ...hubEnv }, stdio: 'pipe', timeout: 60000 });
  }
  const output: string[] = [];
  const child = spawn(env('BRISOL_EXE'), ['serve', '--env', 'local', '--log-level', 'debug'], {
    env: { ...process.env, ...hubEnv },
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  createInterface({ input: child.stdout! }).on('line', (l) => output.push(l));
  createInterface({ input: child.stderr! }).on('line', (l) => output.push(l));
  // The port the server took, as the lock file records it.
  const lockFile = join(dataDir, 'hubd.json');
  const deadline = Date.now() + 60000;
  let base = '';
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`brisol serve exited with ${child.exitCode}:\n${output.slice(-30).join('\n')}`);
    if (output.some((l) => l.includes('This build has no local API'))) {
      await stopChild(child);
      throw new NoLocalAPI();
    }
    if (existsSync(lockFile)) {
      try {
        const port = JSON.parse(readFileSync(lockFile, 'utf8')).port;
        if (typeof port === 'number' && port > 0) {
          base = `http://127.0.0.1:${port}`;
          break;
        }
      } catch {
        // Being rewritten: read it again.
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  if (!base) {
    await stopChild(child);
    throw new Error(`brisol serve recorded no port within 60 s:\n${output.slice(-30).join('\n')}`);
  }
  return {
    child,
    base,
    dir,
    dataDir,
    db: join(dataDir, 'default.db'),
    log: () => output.join('\n'),
    stop: async () => {
      await stopChild(child, 20000);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function stopAll(...children: (ChildProcess | undefined)[]) {
  for (const c of children) await stopChild(c);
}

// The hub's REST API with a session token, for set-up and checks.
export class HubAPI {
  token = '';
  constructor(private readonly base: string) {}
  async login(): Promise<string> {
    const res = await fetch(`${this.base}/api/v1/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(USER),
    });
    if (!res.ok) throw new Error(`sign-in: ${res.status} ${await res.text()}`);
    this.token = (await res.json()).accessToken;
    return this.token;
  }
  async call<T = any>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await fetch(`${this.base}/api/v1${path}`, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return (text ? JSON.parse(text) : undefined) as T;
  }
}

export function sqlite(db: string, sql: string): string {
  return execFileSync('sqlite3', [db, sql], { encoding: 'utf8', timeout: 10000 }).trim();
}

// Signs in through the API and finishes the first use, as the onboarding page would.
export async function readyHub(hub: Hub): Promise<{ api: HubAPI; user: unknown }> {
  const api = new HubAPI(hub.base);
  await api.login();
  const config = await api.call('GET', '/config/');
  if (!config.isOnboardingCompleted) await api.call('PUT', '/config/', { ...config, isOnboardingCompleted: true });
  const user = await api.call('GET', '/users/profile');
  return { api, user };
}

// The fake cloud's addresses as its READY line gave them.
export async function cloudEndpoints(cloud: Cloud = sharedCloud()): Promise<Record<string, string>> {
  const res = await fetch(`${cloud.control}/endpoints`);
  if (!res.ok) throw new Error(`fake cloud GET /endpoints: ${res.status}`);
  return res.json();
}

// An HTTPS exchange with the fake cloud, its certificate checked against
// the fake cloud's CA file.
export function cloudHttps(
  url: string,
  opts: { method?: string; headers?: Record<string, string>; body?: Buffer | string; cloud?: Cloud } = {},
): Promise<{ status: number; headers: Record<string, string>; body: Buffer }> {
  const ca = readFileSync((opts.cloud ?? sharedCloud()).ca);
  return new Promise((resolve, reject) => {
    const req = httpsRequest(url, { method: opts.method ?? 'GET', headers: opts.headers, ca, timeout: 30_000 }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => {
        const headers: Record<string, string> = {};
        for (const [k, v] of Object.entries(res.headers)) if (typeof v === 'string') headers[k] = v;
        resolve({ status: res.statusCode ?? 0, headers, body: Buffer.concat(chunks) });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${url}: no answer within 30 s`)));
    req.on('error', reject);
    if (opts.body !== undefined) req.write(opts.body);
    req.end();
  });
}

import { accessToken } from './storage';
import { emit } from './bus';
import { refusalText } from './i18n';

export const BASE = '/api/v1';

// A failed request: `transport` is set when no answer arrived at all;
// `field` names the member of the body a refusal is about (its JSON key, or a
// path such as "motionDetection.history"), `code` and `values` what is wrong
// with it.
export class ApiError extends Error {
  constructor(
    message: string,
    public readonly status: number,
    public readonly code?: string,
    public readonly transport = false,
    public readonly field?: string,
    public readonly values: Record<string, string> = {},
  ) {
    super(message);
  }
}

// A refusal of one field, in words to show beside that field: worded in the
// page's language from its code; for a code the page has no words for, the
// hub's message from the field's own name on ("Invalid update request: url
// "x" is not an address" reads ""x" is not an address"), with a capital.
export function refusal(err: unknown): { field: string; text: string } | null {
  if (!(err instanceof ApiError) || !err.field) return null;
  const worded = refusalText(err.code, err.values);
  if (worded) return { field: err.field, text: worded };
  const name = err.field.slice(err.field.lastIndexOf('.') + 1).toLowerCase();
  const message = err.message;
  const lower = message.toLowerCase();
  let text = message;
  for (let at = lower.indexOf(name); at >= 0; at = lower.indexOf(name, at + 1)) {
    const before = at === 0 ? ' ' : lower[at - 1];
    if (before === ' ' && lower[at + name.length] === ' ') {
      text = message.slice(at + name.length + 1);
      break;
    }
  }
  text = text.replace(/^is required/, 'required');
  return { field: err.field, text: text.charAt(0).toUpperCase() + text.slice(1) };
}

export function authHeaders(extra: Record<string, string> = {}): Record<string, string> {
  const token = accessToken();
  return token ? { ...extra, Authorization: `Bearer ${token}` } : extra;
}

// The error a failed answer carries: its body's message and code when it has them.
export async function errorFrom(res: Response): Promise<ApiError> {
  let message = res.statusText || `HTTP ${res.status}`;
  let code: string | undefined;
  let field: string | undefined;
  const values: Record<string, string> = {};
  try {
    const body = await res.json();
    if (body && typeof body === 'object') {
      if (typeof body.message === 'string' && body.message !== '') message = body.message;
      else if (typeof body.error === 'string' && body.error !== '') message = body.error;
      if (typeof body.code === 'string' && body.code !== '') code = body.code;
      if (typeof body.field === 'string' && body.field !== '') field = body.field;
      if (body.values && typeof body.values === 'object') {
        for (const [name, value] of Object.entries(body.values)) if (typeof value === 'string') values[name] = value;
      }
    }
  } catch {
    // Not JSON: keep the status text.
  }
  return new ApiError(message, res.status, code, false, field, values);
}

export interface RequestOptions {
  // Leave a 401 to the caller instead of ending the session (the sign-in form).
  keep401?: boolean;
  signal?: AbortSignal;
  raw?: boolean;
}

export async function request(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<Response> {
  const headers = authHeaders(body === undefined ? {} : { 'Content-Type': 'application/json' });
  let res: Response;
  try {
    res = await fetch(BASE + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: opts.signal,
    });
  } catch (err) {
    if ((err as Error)?.name === 'AbortError') throw err;
    throw new ApiError('network', 0, undefined, true);
  }
  if (!res.ok) {
    const err = await errorFrom(res);
    if (res.status === 401 && !opts.keep401) emit('unauthorized', err.message);
    throw err;
  }
  return res;
}

export async function api<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  const res = await request(method, path, body, opts);
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (text === '') return undefined as T;
  const type = res.headers.get('Content-Type') ?? '';
  return (type.includes('json') ? JSON.parse(text) : text) as T;
}

export const get = <T>(path: string, opts?: RequestOptions) => api<T>('GET', path, undefined, opts);
export const put = <T>(path: string, body: unknown, opts?: RequestOptions) => api<T>('PUT', path, body, opts);
export const post = <T>(path: string, body?: unknown, opts?: RequestOptions) => api<T>('POST', path, body, opts);
export const del = <T>(path: string, opts?: RequestOptions) => api<T>('DELETE', path, undefined, opts);

// The hub's refusal of a session token that is no longer the one it keeps:
// another sign-in replaced it (the hub keeps one session at a time).
export const REPLACED_SESSION = 'Unauthorized: token not found in system';

// Ends the session after a 401 answer, passing on why the hub refused.
export async function unauthorized(res: Response): Promise<void> {
  let reason = '';
  try {
    const body = await res.clone().json();
    if (body && typeof body.error === 'string') reason = body.error;
  } catch {
    // No JSON: the reason stays unknown.
  }
  emit('unauthorized', reason);
}

// Pictures behind the bearer check are fetched with the token and shown as blob addresses.
export async function fetchImage(url: string, signal?: AbortSignal): Promise<string | null> {
  try {
    const res = await fetch(url, { headers: authHeaders(), signal });
    if (res.status === 401) await unauthorized(res);
    if (!res.ok) return null;
    return URL.createObjectURL(await res.blob());
  } catch {
    return null;
  }
}

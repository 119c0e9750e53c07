import { emit } from './bus';
import { pushUpdateStatus } from './session';
import type { PushMessage, UpdateInfoDTO } from './types';

// One push socket per page; a dropped connection is tried again after 5 s,
// at most 10 times in a row.
const RETRY_MS = 5000;
const MAX_RETRIES = 10;

let socket: WebSocket | null = null;
let retries = 0;
let timer: number | undefined;
let stopped = true;

export function handlePush(msg: PushMessage): void {
  switch (msg.action) {
    case 'sync':
      emit('sync');
      break;
    case 'logout':
    case 'deleteAccount':
      emit('signout');
      break;
    case 'refresh':
      window.location.reload();
      break;
    case 'updateStatus':
      if (msg.data && typeof msg.data === 'object') pushUpdateStatus(msg.data as UpdateInfoDTO);
      break;
    default:
      console.info('push: unknown action', msg.action);
  }
}

function connect(): void {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${window.location.host}/ws`);
  socket = ws;
  ws.onopen = () => {
    retries = 0;
  };
  // A frame holds one or more notices, separated by "\n" (the hub sends
  // what queued up while it was writing to this page together).
  ws.onmessage = (ev) => {
    for (const line of String(ev.data).split('\n')) {
      if (line.trim() === '') continue;
      try {
        const msg = JSON.parse(line) as PushMessage;
        if (msg && typeof msg.action === 'string') handlePush(msg);
      } catch {
        console.info('push: unreadable message');
      }
    }
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    if (stopped || retries >= MAX_RETRIES) return;
    retries++;
    timer = window.setTimeout(connect, RETRY_MS);
  };
}

export function startPush(): void {
  if (!stopped) return;
  stopped = false;
  retries = 0;
  connect();
}

export function stopPush(): void {
  stopped = true;
  window.clearTimeout(timer);
  const ws = socket;
  socket = null;
  ws?.close();
}

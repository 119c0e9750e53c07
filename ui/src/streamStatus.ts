import type { MessageKey } from './i18n';
import type { StreamStatus } from './types';

const reasons: Record<Exclude<StreamStatus, 'live'>, MessageKey> = {
  connecting: 'streamConnecting',
  not_reached: 'streamNotReached',
  login_refused: 'streamLoginRefused',
  no_stream: 'streamNoStream',
  unsupported_codec: 'streamUnsupportedCodec',
  no_video: 'streamNoVideo',
  failed: 'streamFailed',
};

// Why the hub's pull of a camera is not live, in words; none while it is
// live, or when the hub does not say (a camera it does not pull, a value
// this page does not know).
export function whyNotLive(status: string | undefined): MessageKey | null {
  if (!status || status === 'live') return null;
  return reasons[status as Exclude<StreamStatus, 'live'>] ?? null;
}

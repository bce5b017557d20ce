// How a page watches: a direct engine peer (direct-route.ts) or a Janus subscription
// (janus-watcher.ts). The page's socket drives either through this interface.
import type { Tier } from '../protocol';
import type { FromViewer } from '../viewer';

/** What the server tells a page besides the engine's own signalling. */
export type RouteNotice = { type: 'closed'; generation: number; reason: 'connectTimeout' };

export interface Route {
  readonly watching: boolean;
  /** Starts watching, or starts again with a new generation. */
  watch(): Promise<void>;
  /** Stops watching: the engine peer (or Janus subscription) is closed. */
  stop(): Promise<void>;
  signal(message: Extract<FromViewer, { type: 'answer' | 'ice' }>): Promise<void>;
  requestTier(tier: Tier): Promise<void>;
  /** The generation of the current (or last) peer. */
  readonly generation: number;
  close(): Promise<void>;
}

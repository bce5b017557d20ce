// One WebRTC viewer's life on the engine, for a host that relays signalling to a browser:
// peer.create, the engine's offer and candidates out, the viewer's answer and candidates in,
// the peer's state, statistics and closing reported, a new generation on every reconnect,
// and peer.close at the end. The transport is whatever carries messages to the viewer.
import type { Engine } from './engine';
import { CommandError } from './errors';
import type { EventName, Events, PeerClosedReason, PeerCreate, PeerState, PeerStats, Tier } from './protocol';

/** Messages from the host to the viewer. */
export type ToViewer =
  | { type: 'offer'; generation: number; sdp: string }
  | { type: 'ice'; generation: number; candidate: string; sdpMLineIndex: number; sdpMid: string | null }
  | { type: 'state'; generation: number; state: PeerState }
  | { type: 'stats'; generation: number; stats: PeerStats }
  | { type: 'closed'; generation: number; reason: PeerClosedReason | 'engineEnded' }
  | { type: 'refused'; generation: number; reason: string }
  | { type: 'error'; generation: number; message: string };

/** Messages from the viewer to the host. */
export type FromViewer =
  | { type: 'answer'; generation: number; sdp: string }
  | { type: 'ice'; generation: number; candidate: string; sdpMLineIndex: number; usernameFragment?: string | null }
  | { type: 'reconnect' }
  | { type: 'close' };

/** The signalling path to one viewer: send() delivers, onmessage receives. */
export interface SignallingTransport {
  send(message: ToViewer): void;
  onmessage: ((message: FromViewer) => void) | null;
}

export interface ViewerOptions {
  clientId: string;
  /** The first generation (default 1); each reconnect uses the next one. */
  generation?: number;
  /** Further peer.create arguments (ICE servers, maxTier, ...). */
  create?: Partial<Omit<PeerCreate, 'clientId' | 'generation'>>;
  /** Relay failures (a refused answer or candidate); they are also sent to the viewer. */
  onError?: (error: Error) => void;
}

export type ViewerStart = { accepted: true; generation: number } | { refused: string; generation: number };

type PeerEventName = 'offer' | 'ice' | 'peerState' | 'peerStats' | 'peerClosed';

export class Viewer {
  readonly clientId: string;
  private current: number;
  private live = false;
  private closed = false;
  private readonly listeners: { [E in PeerEventName]: (data: Events[E]) => void };
  private readonly onExit: () => void;

  constructor(
    private readonly engine: Engine,
    private readonly transport: SignallingTransport,
    private readonly options: ViewerOptions,
  ) {
    this.clientId = options.clientId;
    this.current = (options.generation ?? 1) - 1;
    const mine = (data: { clientId: string; generation: number }) =>
      data.clientId === this.clientId && data.generation === this.current && this.live;
    this.listeners = {
      offer: (data) => {
        if (mine(data)) this.transport.send({ type: 'offer', generation: data.generation, sdp: data.detail.sdp });
      },
      ice: (data) => {
        if (!mine(data)) return;
        const { candidate, sdpMLineIndex, sdpMid } = data.detail;
        this.transport.send({ type: 'ice', generation: data.generation, candidate, sdpMLineIndex, sdpMid });
      },
      peerState: (data) => {
        if (mine(data)) this.transport.send({ type: 'state', generation: data.generation, state: data.detail });
      },
      peerStats: (data) => {
        if (mine(data)) this.transport.send({ type: 'stats', generation: data.generation, stats: data.detail });
      },
      peerClosed: (data) => {
        if (!mine(data)) return;
        this.live = false;
        this.transport.send({ type: 'closed', generation: data.generation, reason: data.detail.reason });
      },
    };
    for (const name of Object.keys(this.listeners) as PeerEventName[]) {
      this.engine.on(name as EventName, this.listeners[name] as never);
    }
    this.onExit = () => {
      if (this.live) this.transport.send({ type: 'closed', generation: this.current, reason: 'engineEnded' });
      this.live = false;
    };
    this.engine.on('exit', this.onExit);
    transport.onmessage = (message) => this.receive(message);
  }

  /** The generation of the current (or last) peer. */
  get generation(): number {
    return this.current;
  }

  /** Creates the peer (the next generation); the engine's offer follows as an event. */
  async start(): Promise<ViewerStart> {
    if (this.closed) throw new Error(`viewer ${this.clientId} is closed`);
    const generation = ++this.current;
    this.live = true;
    try {
      const result = await this.engine.command('peer.create', {
        clientId: this.clientId,
        generation,
        turnServers: [],
        relayOnly: false,
        orderedInput: false,
        ...this.options.create,
      });
      if ('accepted' in result) return { accepted: true, generation };
      return this.refuse(generation, result.reason);
    } catch (error) {
      if (error instanceof CommandError) return this.refuse(generation, error.engineMessage);
      this.live = false;
      throw error;
    }
  }

  /** A new generation of the same viewer: the engine replaces the old peer. */
  reconnect(): Promise<ViewerStart> {
    return this.start();
  }

  /** Asks the engine to move this viewer to a tier (and keeps it there as its ceiling). */
  async requestTier(tier: Tier): Promise<void> {
    await this.engine.command('peer.tier', { clientId: this.clientId, generation: this.current, tier });
  }

  /** Closes the peer and stops listening; the transport is left to its owner. */
  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.transport.onmessage = null;
    const wasLive = this.live;
    this.live = false;
    try {
      if (wasLive && this.engine.exitCode === null) {
        await this.engine.command('peer.close', { clientId: this.clientId, generation: this.current });
      }
    } finally {
      for (const name of Object.keys(this.listeners) as PeerEventName[]) {
        this.engine.off(name as EventName, this.listeners[name] as never);
      }
      this.engine.off('exit', this.onExit);
    }
  }

  private refuse(generation: number, reason: string): ViewerStart {
    this.live = false;
    this.transport.send({ type: 'refused', generation, reason });
    return { refused: reason, generation };
  }

  private receive(message: FromViewer): void {
    if (this.closed) return;
    const fail = (error: unknown) => {
      const failure = error instanceof Error ? error : new Error(String(error));
      this.options.onError?.(failure);
      this.transport.send({ type: 'error', generation: this.current, message: failure.message });
    };
    switch (message.type) {
      case 'answer':
        if (message.generation !== this.current || !this.live) return;
        this.engine
          .command('peer.answer', { clientId: this.clientId, generation: message.generation, sdp: message.sdp })
          .catch(fail);
        return;
      case 'ice': {
        if (message.generation !== this.current || !this.live) return;
        const ice: { candidate: string; sdpMLineIndex: number; usernameFragment?: string } = {
          candidate: message.candidate,
          sdpMLineIndex: message.sdpMLineIndex,
        };
        if (message.usernameFragment) ice.usernameFragment = message.usernameFragment;
        this.engine
          .command('peer.ice', { clientId: this.clientId, generation: message.generation, ice })
          .catch(fail);
        return;
      }
      case 'reconnect':
        this.start().catch(fail);
        return;
      case 'close':
        this.close().catch(fail);
        return;
    }
  }
}

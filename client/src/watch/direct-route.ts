// A page that watches the engine directly: an engine peer exists only while the page watches.
// "watch" creates it (or replaces it with the next generation), "close" frees it, and a peer
// that has not connected within the connect timeout is closed, so that a page that asks and
// never answers (or a script that only holds sockets) does not keep one of the engine's eight
// places.
import type { Engine } from '../engine';
import type { Tier } from '../protocol';
import { Viewer, type FromViewer, type SignallingTransport, type ToViewer } from '../viewer';
import type { Route, RouteNotice } from './route';

export class DirectRoute implements Route {
  private viewer: Viewer | null = null;
  private last = 0; // the last generation used, carried over to the next Viewer
  private timer: NodeJS.Timeout | null = null;
  private closed = false;
  private readonly transport: SignallingTransport;

  constructor(
    private readonly engine: Engine,
    private readonly clientId: string,
    private readonly send: (message: ToViewer | RouteNotice) => void,
    private readonly connectTimeoutMs: number,
  ) {
    this.transport = {
      send: (message) => {
        // The peer is watched once the engine reports it connected: the timeout is off.
        if (message.type === 'state' && message.generation === this.generation && message.state.connectionState === 'connected') {
          this.disarm();
        }
        this.send(message);
      },
      onmessage: null,
    };
  }

  get watching(): boolean {
    return this.viewer !== null;
  }

  get generation(): number {
    return this.viewer?.generation ?? this.last;
  }

  async watch(): Promise<void> {
    if (this.closed) return;
    // A peer needs the encoded stream: the engine refuses peers before "mediaReady".
    await this.engine.mediaReady;
    if (this.closed) return;
    const viewer = (this.viewer ??= new Viewer(this.engine, this.transport, { clientId: this.clientId, generation: this.last + 1 }));
    this.disarm();
    const started = await viewer.start();
    this.last = Math.max(this.last, started.generation);
    if ('accepted' in started && this.viewer === viewer && viewer.generation === started.generation) this.arm(viewer, started.generation);
  }

  async stop(): Promise<void> {
    this.disarm();
    const viewer = this.viewer;
    this.viewer = null;
    if (!viewer) return;
    this.last = Math.max(this.last, viewer.generation);
    await viewer.close();
  }

  async signal(message: Extract<FromViewer, { type: 'answer' | 'ice' }>): Promise<void> {
    this.transport.onmessage?.(message);
  }

  async requestTier(tier: Tier): Promise<void> {
    if (!this.viewer) throw new Error('not watching: press Reconnect first');
    await this.viewer.requestTier(tier);
  }

  async close(): Promise<void> {
    this.closed = true;
    await this.stop();
  }

  private arm(viewer: Viewer, generation: number): void {
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.viewer !== viewer || viewer.generation !== generation) return;
      this.send({ type: 'closed', generation, reason: 'connectTimeout' });
      this.stop().catch(() => {});
    }, this.connectTimeoutMs);
    this.timer.unref();
  }

  private disarm(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

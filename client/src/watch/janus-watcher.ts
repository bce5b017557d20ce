// One watch page's subscription to the engine's publication in a Janus video room. The page
// speaks the same signalling as with a direct engine peer (offer out, answer and ICE in,
// reconnect, close); this side carries it to Janus's HTTP API as a video room subscriber, so
// the page needs no Janus library and the engine no peer per page. A subscription (and its
// Janus session) exists only while the page watches; each new one closes the one before.
import { JanusSubscription } from '../janus/subscribe';
import type { Tier } from '../protocol';
import type { FromViewer, ToViewer } from '../viewer';
import type { Route } from './route';

export interface JanusWatcherOptions {
  url: string;
  room: number;
  /** The publisher's feed in the room right now (0: take the room's first publisher). */
  feedId: () => number;
  send: (message: ToViewer) => void;
}

export class JanusWatcher implements Route {
  generation = 0;
  private subscription: JanusSubscription | null = null;
  private wanted = false;
  private closed = false;

  constructor(private readonly options: JanusWatcherOptions) {}

  get watching(): boolean {
    return this.wanted;
  }

  watch(): Promise<void> {
    this.wanted = true;
    return this.start();
  }

  async stop(): Promise<void> {
    this.wanted = false;
    this.generation += 1; // a subscription still opening is closed when it arrives
    await this.drop();
  }

  /** The page's answer or candidate for the current subscription (others are stale). */
  async signal(message: Extract<FromViewer, { type: 'answer' | 'ice' }>): Promise<void> {
    const subscription = this.subscription;
    if (!subscription || message.generation !== this.generation) return;
    if (message.type === 'answer') await subscription.start(message.sdp);
    else await subscription.trickle({ candidate: message.candidate, sdpMLineIndex: message.sdpMLineIndex });
  }

  async requestTier(_tier: Tier): Promise<void> {
    throw new Error('tiers do not apply: this page watches through Janus');
  }

  /** Subscribes again with a new generation (after a republication or a page's reconnect). */
  async start(): Promise<void> {
    await this.drop();
    if (this.closed || !this.wanted) return;
    const generation = ++this.generation;
    const { send } = this.options;
    let subscription: JanusSubscription;
    try {
      const feedId = this.options.feedId();
      subscription = await JanusSubscription.open({
        url: this.options.url,
        room: this.options.room,
        ...(feedId > 0 ? { feedId } : {}),
      });
    } catch (error) {
      if (generation === this.generation) send({ type: 'refused', generation, reason: (error as Error).message });
      return;
    }
    if (this.closed || !this.wanted || generation !== this.generation) {
      await subscription.close();
      return;
    }
    this.subscription = subscription;
    subscription.session.once('end', (reason: Error) => {
      if (this.subscription !== subscription) return;
      this.subscription = null;
      send({ type: 'error', generation, message: `Janus: ${reason.message}` });
      send({ type: 'closed', generation, reason: 'transportClosed' });
    });
    send({ type: 'offer', generation, sdp: subscription.offer });
  }

  async close(): Promise<void> {
    this.closed = true;
    this.wanted = false;
    await this.drop();
  }

  private async drop(): Promise<void> {
    const subscription = this.subscription;
    this.subscription = null;
    if (subscription) await subscription.close();
  }
}

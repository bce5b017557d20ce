// Publishes the engine's composed stream into a Janus video room through the engine's WHIP
// peer: one loopback WebRTC session from the engine to Janus, whatever the number of viewers.
// The bridge relays the engine's offer and ICE to Janus's video room plug-in and Janus's answer
// and ICE back, and ties the two ends together: the engine closing its peer ends the Janus
// session, and Janus going away (killed, restarted, session lost) republishes with a new
// generation as soon as Janus answers again.

import { EventEmitter } from 'node:events';
import { JanusError, JanusMessage, JanusSession } from './api';
import { EngineLike, peerData } from './engine';

export const kWhipClientId = 'local-whip';
const kVideoRoom = 'janus.plugin.videoroom';

export interface JanusPublishOptions {
  /** Janus's HTTP API, for example http://127.0.0.1:8088/janus. */
  url: string;
  /** The video room's number. */
  room: number;
  /** Create the room if it does not exist (default true). */
  createRoom?: boolean;
  /** Extra fields of the room's create request (secret, pin, bitrate, ...). */
  roomOptions?: Record<string, unknown>;
  /** The room's PIN, when it has one. */
  pin?: string;
  /** The publisher's display name in the room (default "zeltrane"). */
  display?: string;
  /** First generation of the WHIP peer (default: one above the last used on this engine). */
  generation?: number;
  /** Passed to peer.create as they are; the engine refuses all three for its WHIP peer. */
  relayOnly?: boolean;
  turnServers?: string[];
  orderedInput?: boolean;
  stunServer?: string;
  /**
   * An address of this machine's interfaces (dotted IPv4) that Janus can reach: the engine's
   * WHIP peer gathers on it beside 127.0.0.1. Janus gathers no loopback candidate, so without
   * it the peer's ICE with Janus cannot complete. Default none (loopback only).
   */
  localAddress?: string;
  /** Bound on one publication attempt, from session create to Janus's answer (default 20 s). */
  negotiationTimeoutMs?: number;
  /** How long to keep trying to republish after Janus went away (default 120 s). */
  republishWindowMs?: number;
  /** Pause between republish attempts (default 1 s). */
  retryIntervalMs?: number;
  /** Janus keepalive period (default 25 s; Janus ends idle sessions after 60 s by default). */
  keepaliveMs?: number;
}

export type PublicationState = 'publishing' | 'republishing' | 'ended';

export interface PublishedInfo {
  generation: number;
  feedId: number;
  sessionId: number;
}

// The last generation this process used for the WHIP peer of each engine: the engine ignores
// a peer.create whose generation is not above the one it accepted last.
const lastGeneration = new WeakMap<object, number>();

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Janus publication: no ${what} in ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// One attempt: a Janus session with its publisher handle and the engine peer of one generation.
class Attempt {
  session: JanusSession | null = null;
  handle = 0;
  feedId = 0;
  private offerWaiter: ((sdp: string) => void) | null = null;
  private readonly pendingIce: { candidate: string; sdpMLineIndex: number; sdpMid: string | null }[] = [];
  private iceReady = false;
  private readonly listeners: [string, (...args: any[]) => void][] = [];

  constructor(
    private readonly engine: EngineLike,
    readonly generation: number,
    private readonly onEngineClosed: (reason: string) => void,
  ) {}

  private mine(payload: any) {
    const data = peerData(payload);
    return data && data.clientId === kWhipClientId && data.generation === this.generation ? data : null;
  }

  private listen(event: string, listener: (...args: any[]) => void): void {
    this.engine.on(event, listener);
    this.listeners.push([event, listener]);
  }

  async run(options: JanusPublishOptions): Promise<void> {
    const offered = new Promise<string>((resolve) => (this.offerWaiter = resolve));
    this.listen('offer', (payload) => {
      const data = this.mine(payload);
      if (data && this.offerWaiter) this.offerWaiter(String(data.detail?.sdp ?? ''));
    });
    this.listen('ice', (payload) => {
      const data = this.mine(payload);
      if (!data || !data.detail) return;
      const candidate = {
        candidate: String(data.detail.candidate),
        sdpMLineIndex: Number(data.detail.sdpMLineIndex),
        sdpMid: data.detail.sdpMid ?? null,
      };
      if (this.iceReady) this.sendIce(candidate);
      else this.pendingIce.push(candidate);
    });
    this.listen('peerClosed', (payload) => {
      const data = this.mine(payload);
      if (data) this.onEngineClosed(String(data.detail?.reason ?? 'closed'));
    });
    // The engine process itself ending takes the peer with it (the client's 'exit' event).
    this.listen('exit', () => this.onEngineClosed('engine exited'));

    const session = await JanusSession.create(options.url, { keepaliveMs: options.keepaliveMs ?? 25000 });
    this.session = session;
    this.handle = await session.attach(kVideoRoom);
    if (options.createRoom !== false) await this.ensureRoom(options);

    const created = await this.engine.command('peer.create', {
      clientId: kWhipClientId,
      generation: this.generation,
      whip: true,
      turnServers: options.turnServers ?? [],
      relayOnly: options.relayOnly ?? false,
      orderedInput: options.orderedInput ?? false,
      ...(options.stunServer !== undefined ? { stunServer: options.stunServer } : {}),
      ...(options.localAddress !== undefined ? { localAddress: options.localAddress } : {}),
    });
    if (!created || created.accepted !== true) {
      throw new Error(`engine did not accept the WHIP peer: ${created?.reason ?? JSON.stringify(created)}`);
    }
    const timeoutMs = options.negotiationTimeoutMs ?? 20000;
    const offer = await withTimeout(offered, timeoutMs, 'offer from the engine');

    const body: Record<string, unknown> = {
      request: 'joinandconfigure',
      room: options.room,
      ptype: 'publisher',
      display: options.display ?? 'zeltrane',
    };
    if (options.pin !== undefined) body.pin = options.pin;
    const joined = await session.message(this.handle, body, { type: 'offer', sdp: offer }, timeoutMs);
    if (!joined.jsep || joined.jsep.type !== 'answer') {
      throw new JanusError(`Janus joined the room without an answer: ${JSON.stringify(joined.plugindata?.data)}`);
    }
    this.feedId = Number(joined.plugindata?.data?.id ?? 0);
    session.on('event', (message: JanusMessage) => this.fromJanus(message));
    await this.engine.command('peer.answer', {
      clientId: kWhipClientId,
      generation: this.generation,
      sdp: joined.jsep.sdp,
    });
    this.iceReady = true;
    for (const candidate of this.pendingIce.splice(0)) this.sendIce(candidate);
  }

  private async ensureRoom(options: JanusPublishOptions): Promise<void> {
    const exists = await this.session!.message(this.handle, { request: 'exists', room: options.room });
    if (exists.plugindata?.data?.exists === true) return;
    await this.session!.message(this.handle, {
      request: 'create',
      room: options.room,
      publishers: 1,
      videocodec: 'h264',
      audiocodec: 'opus',
      ...options.roomOptions,
    });
  }

  private sendIce(candidate: { candidate: string; sdpMLineIndex: number; sdpMid: string | null }): void {
    this.session?.trickle(this.handle, candidate).catch(() => {
      // A failed trickle means the session is gone; its end event drives what happens next.
    });
  }

  // Janus's own trickled candidates (when it runs with full trickle) go to the engine.
  private fromJanus(message: JanusMessage): void {
    if (message.sender !== this.handle || message.janus !== 'trickle' || !message.candidate) return;
    const candidate = message.candidate;
    if (candidate.completed || !candidate.candidate) return;
    this.engine
      .command('peer.ice', {
        clientId: kWhipClientId,
        generation: this.generation,
        ice: { candidate: candidate.candidate, sdpMLineIndex: candidate.sdpMLineIndex ?? 0 },
      })
      .catch(() => {});
  }

  /** Ends both sides of this attempt; the engine side only when closeEngine. */
  async close(closeEngine: boolean): Promise<void> {
    for (const [event, listener] of this.listeners.splice(0)) this.engine.off(event, listener);
    const session = this.session;
    this.session = null;
    if (session) await session.destroy();
    if (closeEngine) {
      await this.engine.command('peer.close', { clientId: kWhipClientId, generation: this.generation }).catch(() => {});
    }
  }
}

/**
 * A live publication of the engine's stream in a Janus video room. Emits 'published'
 * (PublishedInfo) after every (re)publication, 'republishing' ({reason}) when Janus went away
 * and a new generation is being tried, and 'ended' ({reason}) once, when it stops for good.
 */
export class JanusPublication extends EventEmitter {
  state: PublicationState = 'publishing';
  generation = 0;
  feedId = 0;
  sessionId = 0;
  endReason: string | null = null;
  private attempt: Attempt | null = null;
  private republishing: Promise<void> | null = null;

  constructor(
    private readonly engine: EngineLike,
    private readonly options: JanusPublishOptions,
  ) {
    super();
  }

  get room(): number {
    return this.options.room;
  }

  /** Stops publishing: leaves Janus and closes the engine's WHIP peer. */
  async unpublish(): Promise<void> {
    await this.end('unpublished', true);
    await this.republishing;
  }

  /** One attempt with the next generation; on failure nothing of it is left on either side. */
  async publish(): Promise<void> {
    const generation = Math.max(this.options.generation ?? 1, (lastGeneration.get(this.engine) ?? 0) + 1);
    lastGeneration.set(this.engine, generation);
    const attempt = new Attempt(this.engine, generation, (reason) => this.engineClosed(attempt, reason));
    this.attempt = attempt;
    try {
      await attempt.run(this.options);
      // Janus may have gone while the engine applied its answer: the attempt is then dead
      // although every step succeeded.
      const ended = attempt.session?.endReason;
      if (ended) throw new JanusError(`Janus session ended during the negotiation: ${ended.message}`);
    } catch (error) {
      this.attempt = null;
      await attempt.close(true);
      throw error;
    }
    if (this.state === 'ended') {
      await attempt.close(true);
      throw new Error(`Janus publication ended while publishing: ${this.endReason}`);
    }
    this.generation = generation;
    this.feedId = attempt.feedId;
    this.sessionId = attempt.session!.id;
    this.state = 'publishing';
    attempt.session!.once('end', (reason: Error) => this.janusEnded(attempt, reason.message));
    attempt.session!.on('event', (message: JanusMessage) => {
      if (message.sender !== attempt.handle) return;
      if (message.janus === 'hangup' || message.janus === 'detached') {
        this.janusEnded(attempt, `Janus ${message.janus}: ${String(message.reason ?? '')}`.trim());
      }
    });
    this.emit('published', { generation, feedId: this.feedId, sessionId: this.sessionId } satisfies PublishedInfo);
  }

  private engineClosed(attempt: Attempt, reason: string): void {
    if (attempt !== this.attempt || this.state === 'ended') return;
    // The engine let go of its peer: the Janus side has nothing left to carry.
    this.end(`engine closed its WHIP peer (${reason})`, false).catch(() => {});
  }

  private janusEnded(attempt: Attempt, reason: string): void {
    if (attempt !== this.attempt || this.state !== 'publishing') return;
    this.state = 'republishing';
    this.attempt = null;
    this.emit('republishing', { reason });
    this.republishing = (async () => {
      await attempt.close(true);
      await this.retry(reason);
    })().catch((error) => this.end(`republishing failed: ${(error as Error).message}`, true));
  }

  // Bounded in time by the republish window; every attempt uses a new generation.
  private async retry(firstReason: string): Promise<void> {
    const windowMs = this.options.republishWindowMs ?? 120000;
    const intervalMs = this.options.retryIntervalMs ?? 1000;
    const deadline = Date.now() + windowMs;
    let last = firstReason;
    while (this.state === 'republishing' && Date.now() < deadline) {
      try {
        await this.publish();
        return;
      } catch (error) {
        last = (error as Error).message;
      }
      await sleep(intervalMs);
    }
    if (this.state === 'republishing') await this.end(`Janus did not come back within ${windowMs} ms: ${last}`, true);
  }

  private async end(reason: string, closeEngine: boolean): Promise<void> {
    if (this.state === 'ended') return;
    this.state = 'ended';
    this.endReason = reason;
    const attempt = this.attempt;
    this.attempt = null;
    if (attempt) await attempt.close(closeEngine);
    this.emit('ended', { reason });
  }
}

/**
 * Publishes the engine's composed stream into a Janus video room: creates the engine's WHIP
 * peer, joins the room as its publisher and keeps both ends in step. Resolves once Janus's
 * answer is applied; rejects with the engine's or Janus's text when either refuses, leaving
 * nothing behind on either side.
 */
export async function publishToJanus(engine: EngineLike, options: JanusPublishOptions): Promise<JanusPublication> {
  const publication = new JanusPublication(engine, options);
  await publication.publish();
  return publication;
}

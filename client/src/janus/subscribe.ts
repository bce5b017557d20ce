// A viewer's side of a Janus video room: a subscriber handle that receives Janus's offer for
// the room's publisher, takes the viewer's answer and trickles the viewer's candidates. The
// caller carries the SDP to and from the browser (a page relay, a test, a benchmark).

import { JanusError, JanusSession } from './api';

export interface SubscribeOptions {
  url: string;
  room: number;
  /** The publisher to watch; default: the room's first publisher. */
  feedId?: number;
  pin?: string;
  timeoutMs?: number;
}

export class JanusSubscription {
  private constructor(
    readonly session: JanusSession,
    readonly handle: number,
    readonly feedId: number,
    /** Janus's offer, with its candidates inside (Janus trickles only with full trickle on). */
    readonly offer: string,
    private readonly room: number,
  ) {}

  static async open(options: SubscribeOptions): Promise<JanusSubscription> {
    const timeoutMs = options.timeoutMs ?? 20000;
    const session = await JanusSession.create(options.url);
    try {
      const handle = await session.attach('janus.plugin.videoroom');
      const feedId = options.feedId ?? (await firstPublisher(session, handle, options.room));
      const body: Record<string, unknown> = {
        request: 'join',
        room: options.room,
        ptype: 'subscriber',
        streams: [{ feed: feedId }],
      };
      if (options.pin !== undefined) body.pin = options.pin;
      const attached = await session.message(handle, body, undefined, timeoutMs);
      if (!attached.jsep || attached.jsep.type !== 'offer') {
        throw new JanusError(`Janus subscriber join brought no offer: ${JSON.stringify(attached.plugindata?.data)}`);
      }
      return new JanusSubscription(session, handle, feedId, attached.jsep.sdp, options.room);
    } catch (error) {
      await session.destroy();
      throw error;
    }
  }

  /** Hands the viewer's answer to Janus, which then starts sending. */
  async start(answerSdp: string): Promise<void> {
    await this.session.message(this.handle, { request: 'start', room: this.room }, { type: 'answer', sdp: answerSdp });
  }

  trickle(candidate: { candidate: string; sdpMid?: string | null; sdpMLineIndex?: number }): Promise<void> {
    return this.session.trickle(this.handle, candidate);
  }

  close(): Promise<void> {
    return this.session.destroy();
  }
}

/** The room's publishers: [{id, display}] (an empty list when nobody publishes). */
export async function listPublishers(url: string, room: number): Promise<{ id: number; display?: string }[]> {
  const session = await JanusSession.create(url);
  try {
    const handle = await session.attach('janus.plugin.videoroom');
    return await publishers(session, handle, room);
  } finally {
    await session.destroy();
  }
}

async function publishers(session: JanusSession, handle: number, room: number) {
  const reply = await session.message(handle, { request: 'listparticipants', room });
  const list = (reply.plugindata?.data?.participants ?? []) as { id: number; display?: string; publisher?: boolean }[];
  return list.filter((p) => p.publisher).map((p) => ({ id: p.id, display: p.display }));
}

async function firstPublisher(session: JanusSession, handle: number, room: number): Promise<number> {
  const list = await publishers(session, handle, room);
  if (list.length === 0) throw new JanusError(`Janus room ${room} has no publisher`);
  return list[0].id;
}

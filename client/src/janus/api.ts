// A Janus session over Janus's plain HTTP transport: requests are POSTs, asynchronous plug-in
// events arrive through one long poll at a time, and a keepalive holds the session open.
// Uses only Node's own fetch, so the client keeps its single runtime dependency.

import { EventEmitter } from 'node:events';

export interface JanusMessage {
  janus: string;
  transaction?: string;
  session_id?: number;
  sender?: number;
  data?: { id?: number } & Record<string, unknown>;
  plugindata?: { plugin: string; data: Record<string, unknown> };
  jsep?: { type: 'offer' | 'answer'; sdp: string };
  error?: { code: number; reason: string };
  candidate?: { candidate?: string; sdpMid?: string; sdpMLineIndex?: number; completed?: boolean };
  reason?: string;
  [key: string]: unknown;
}

export class JanusError extends Error {
  constructor(
    message: string,
    readonly code: number | null = null,
  ) {
    super(message);
    this.name = 'JanusError';
  }
}

export interface SessionOptions {
  /** Milliseconds between keepalives; Janus's default session timeout is 60 s. */
  keepaliveMs?: number;
  /** Bound on one request, and on one long poll beyond Janus's own 30 s. */
  requestTimeoutMs?: number;
}

let transactionCounter = 0;
function transaction(): string {
  transactionCounter += 1;
  return `zeltrane-${process.pid}-${transactionCounter}`;
}

// Why a fetch failed, in Node's words: fetch itself says only "fetch failed" and keeps the
// reason (connect ECONNREFUSED, other side closed, ...) in its cause.
function cause(error: unknown): string {
  let current = error as { message?: string; code?: string; cause?: unknown; errors?: unknown[] } | undefined;
  for (let depth = 0; depth < 4 && current?.cause; depth += 1) {
    current = current.cause as typeof current;
  }
  if (current?.errors?.length) current = current.errors[0] as typeof current;
  return current?.message || current?.code || String(error);
}

function isTimeout(error: unknown): boolean {
  const name = (error as { name?: string } | null)?.name;
  return name === 'TimeoutError' || name === 'AbortError';
}

function quote(value: unknown): string {
  const text = JSON.stringify(value) ?? String(value);
  return text.length > 80 ? `${text.slice(0, 80)}...` : text;
}

/** A Janus message as far as this client relies on it: an object with a string "janus". */
function isMessage(value: unknown): value is JanusMessage {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && typeof (value as JanusMessage).janus === 'string';
}

/**
 * One HTTP exchange with Janus, every way it can go wrong turned into a JanusError that names
 * Janus, its address (`base`), what was asked and the cause. Resolves with the parsed body,
 * which the caller checks for shape.
 */
async function exchange(base: string, url: string, init: RequestInit, what: string, timeoutMs: number): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(url, { ...init, signal: init.signal ?? AbortSignal.timeout(timeoutMs) });
  } catch (error) {
    if (isTimeout(error)) throw new JanusError(`Janus at ${base} did not answer ${what} within ${timeoutMs} ms`);
    throw new JanusError(`Janus at ${base} could not be reached: ${cause(error)}`);
  }
  let text: string;
  try {
    text = await response.text();
  } catch (error) {
    if (isTimeout(error)) throw new JanusError(`Janus at ${base} did not finish its answer to ${what} within ${timeoutMs} ms`);
    throw new JanusError(`Janus at ${base} broke off its answer to ${what}: ${cause(error)}`);
  }
  if (!response.ok) {
    throw new JanusError(`Janus at ${base} answered ${what} with HTTP ${response.status}: ${quote(text.slice(0, 200))}`);
  }
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new JanusError(`Janus at ${base} answered ${what} with a body that is not JSON (${(error as Error).message}): ${quote(text.slice(0, 200))}`);
  }
}

async function post(base: string, url: string, body: object, what: string, timeoutMs: number): Promise<JanusMessage> {
  const init = { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) };
  const reply = await exchange(base, url, init, what, timeoutMs);
  if (!isMessage(reply)) throw new JanusError(`Janus at ${base} answered ${what} with ${quote(reply)}, which is no Janus message`);
  return reply;
}

// Janus's refusal in a reply, if any. Takes anything: a reply that is no message at all is
// not a refusal (the caller has checked its shape where that matters).
function failure(message: unknown, what: string): JanusError | null {
  if (!isMessage(message)) return null;
  if (message.janus === 'error') {
    const code = typeof message.error?.code === 'number' ? message.error.code : null;
    return new JanusError(`Janus refused ${what}: ${message.error?.reason ?? 'no reason'}`, code);
  }
  const data = message.plugindata?.data;
  if (data && typeof data === 'object' && typeof data.error === 'string') {
    const code = typeof data.error_code === 'number' ? data.error_code : null;
    return new JanusError(`Janus refused ${what}: ${data.error}`, code);
  }
  return null;
}

/**
 * One Janus session. Emits 'event' (every asynchronous message, with its sender handle) and
 * 'end' (Error) once, when Janus is gone, the session expired or destroy() was called.
 */
export class JanusSession extends EventEmitter {
  readonly id: number;
  private readonly base: string;
  private readonly options: Required<SessionOptions>;
  private readonly waiting = new Map<string, (message: JanusMessage) => void>();
  private keepalive: NodeJS.Timeout | null = null;
  private poll: AbortController | null = null;
  private ended: Error | null = null;
  private destroyed = false;

  private constructor(base: string, id: number, options: Required<SessionOptions>) {
    super();
    this.base = base;
    this.id = id;
    this.options = options;
  }

  /** Creates a session on the Janus at url (for example http://127.0.0.1:8088/janus). */
  static async create(url: string, options: SessionOptions = {}): Promise<JanusSession> {
    const full = { keepaliveMs: 25000, requestTimeoutMs: 10000, ...options };
    const base = url.replace(/\/+$/, '');
    const reply = await post(base, base, { janus: 'create', transaction: transaction() }, 'session create', full.requestTimeoutMs);
    const refused = failure(reply, 'session create');
    if (refused) throw refused;
    if (typeof reply.data?.id !== 'number') throw new JanusError(`Janus at ${base} created no session: ${quote(reply)}`);
    const session = new JanusSession(base, reply.data.id, full);
    session.start();
    return session;
  }

  get closed(): boolean {
    return this.ended !== null;
  }

  /** Why the session ended, once it has. */
  get endReason(): Error | null {
    return this.ended;
  }

  /** Attaches a plug-in handle; resolves to its id. */
  async attach(plugin: string): Promise<number> {
    const reply = await this.request(`${this.base}/${this.id}`, { janus: 'attach', plugin }, `attach ${plugin}`);
    if (typeof reply.data?.id !== 'number') throw new JanusError(`Janus at ${this.base} attached no handle for ${plugin}: ${quote(reply)}`);
    return reply.data.id;
  }

  /**
   * Sends a plug-in message. Synchronous plug-in requests resolve to Janus's reply; requests
   * that Janus acknowledges first resolve to the asynchronous event of the same transaction.
   */
  async message(
    handle: number,
    body: Record<string, unknown>,
    jsep?: { type: string; sdp: string },
    timeoutMs = 20000,
  ): Promise<JanusMessage> {
    const id = transaction();
    const what = `${String(body.request)} request`;
    const event = new Promise<JanusMessage>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new JanusError(`Janus: no reply to ${what} in ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiting.set(id, (message) => {
        clearTimeout(timer);
        this.waiting.delete(id);
        resolve(message);
      });
    });
    event.catch(() => {}); // not awaited when the reply is synchronous
    const payload: Record<string, unknown> = { janus: 'message', transaction: id, body };
    if (jsep) payload.jsep = jsep;
    let reply: JanusMessage;
    try {
      reply = await this.request(`${this.base}/${this.id}/${handle}`, payload, what, id);
    } catch (error) {
      this.waiting.get(id)?.({ janus: 'error' });
      throw error;
    }
    if (reply.janus !== 'ack') {
      this.waiting.get(id)?.(reply);
      return reply;
    }
    const answered = await event;
    const refused = failure(answered, what);
    if (refused) throw refused;
    return answered;
  }

  /** Trickles one candidate (or {completed: true}) to a handle. */
  async trickle(
    handle: number,
    candidate: { candidate: string; sdpMid?: string | null; sdpMLineIndex?: number } | { completed: true },
  ): Promise<void> {
    await this.request(`${this.base}/${this.id}/${handle}`, { janus: 'trickle', candidate }, 'trickle');
  }

  async detach(handle: number): Promise<void> {
    await this.request(`${this.base}/${this.id}/${handle}`, { janus: 'detach' }, 'detach');
  }

  /**
   * Ends the session on Janus (if it still answers) and stops polling. A session this client
   * gave up on (garbage, a failed request) may still live on Janus, holding its handles and
   * the room's publisher place, so it is destroyed there too.
   */
  async destroy(): Promise<void> {
    if (this.destroyed) return;
    this.destroyed = true;
    this.finish(new JanusError('Janus session destroyed'));
    try {
      await post(this.base, `${this.base}/${this.id}`, { janus: 'destroy', transaction: transaction() }, 'session destroy', this.options.requestTimeoutMs);
    } catch {
      // Janus is already gone: nothing left to end there.
    }
  }

  private async request(url: string, body: Record<string, unknown>, what: string, id = transaction()): Promise<JanusMessage> {
    if (this.ended) throw new JanusError(`Janus session ended before ${what}: ${this.ended.message}`);
    let reply: JanusMessage;
    try {
      reply = await post(this.base, url, { ...body, transaction: id }, what, this.options.requestTimeoutMs);
    } catch (error) {
      // Janus unreachable or answering garbage: this session cannot be trusted any more.
      const wrapped = error instanceof JanusError ? error : new JanusError(`Janus at ${this.base}: ${what} failed: ${cause(error)}`);
      this.finish(wrapped);
      throw wrapped;
    }
    const refused = failure(reply, what);
    if (refused) {
      // 458: the session is gone on Janus's side (expired, or Janus restarted).
      if (refused.code === 458) this.finish(refused);
      throw refused;
    }
    return reply;
  }

  private start(): void {
    this.keepalive = setInterval(() => {
      this.request(`${this.base}/${this.id}`, { janus: 'keepalive' }, 'keepalive').catch(() => {});
    }, this.options.keepaliveMs);
    // Whatever goes wrong in the loop (a listener that throws included) ends this session
    // rather than escaping as a rejection nobody handles.
    this.pollLoop().catch((error) => this.finish(new JanusError(`Janus at ${this.base}: the event poll failed: ${cause(error)}`)));
  }

  // One long poll after another for as long as the session lives; every poll is bounded.
  private async pollLoop(): Promise<void> {
    const limitMs = 30000 + this.options.requestTimeoutMs;
    while (!this.ended) {
      this.poll = new AbortController();
      const timer = setTimeout(() => this.poll?.abort(), limitMs);
      let body: unknown;
      try {
        body = await exchange(
          this.base,
          `${this.base}/${this.id}?maxev=16&rid=${Date.now()}`,
          { signal: this.poll.signal },
          'the event poll',
          limitMs,
        );
      } catch (error) {
        if (!this.ended) this.finish(error instanceof JanusError ? error : new JanusError(`Janus at ${this.base}: the event poll failed: ${cause(error)}`));
        return;
      } finally {
        clearTimeout(timer);
      }
      const messages = Array.isArray(body) ? body : [body];
      if (!messages.every(isMessage)) {
        this.finish(new JanusError(`Janus at ${this.base} answered the event poll with ${quote(body)}, which is no Janus message`));
        return;
      }
      for (const message of messages) {
        if (this.ended) return;
        this.dispatch(message);
      }
    }
  }

  private dispatch(message: JanusMessage): void {
    if (message.janus === 'keepalive' || message.janus === 'ack') return;
    if (message.janus === 'error' && message.error?.code === 458) {
      this.finish(new JanusError(`Janus session ended: ${message.error.reason}`, 458));
      return;
    }
    if (message.janus === 'timeout') {
      this.finish(new JanusError('Janus session timed out'));
      return;
    }
    const waiter = message.transaction ? this.waiting.get(message.transaction) : undefined;
    if (waiter && message.janus === 'event') waiter(message);
    this.emit('event', message);
  }

  private finish(reason: Error): void {
    if (this.ended) return;
    this.ended = reason;
    if (this.keepalive) clearInterval(this.keepalive);
    this.poll?.abort();
    for (const waiter of [...this.waiting.values()]) waiter({ janus: 'error', error: { code: 0, reason: reason.message } });
    this.emit('end', reason);
  }
}

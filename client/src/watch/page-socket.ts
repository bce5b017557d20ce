// One watch page's WebSocket: every frame is read by readPageMessage and paid for from this
// socket's budgets before the page's route (a direct engine peer or a Janus subscription) or
// the operator's controls act on it. A frame that is not a message of the protocol, or a
// flood, closes this socket with a code and a reason, logged once; nothing else is affected.
import type { WebSocket } from 'ws';
import type { ToViewer } from '../viewer';
import { Budget } from './budget';
import type { Route } from './route';
import { kClosePolicy, readPageMessage, type PageMessage } from './messages';

// Any frame: a page sends its answer, a few dozen candidates and a person's clicks.
const kFrames = { capacity: 200, perSecond: 50 };
// Watch and reconnect, each an engine peer.create (or a Janus session): a person's presses
// and the page's own retries after a drop (at most two in 30 s).
const kWatches = { capacity: 4, perSecond: 0.1 };
// Swap, overlay, snapshot, tier: each one or more engine commands.
const kControls = { capacity: 10, perSecond: 1 };
// Requests refused for want of budget: a few are a person pressing too fast and get a reply;
// beyond these the page is flooding and its socket is closed.
const kRefusals = { capacity: 10, perSecond: 0.5 };
/** Past this much unsent data the page is not reading what it is sent: its socket is ended. */
export const kMaxBufferedBytes = 16 * 1024 * 1024;

export type Control = Extract<PageMessage, { type: 'swap' | 'overlay' | 'snapshot' | 'tier' }>;

export interface PageSocketOptions {
  socket: WebSocket;
  clientId: string;
  route: Route;
  /** Runs a control and replies to the page itself. */
  control: (message: Control, route: Route, reply: PageSocket['send']) => void;
  log: (line: string) => void;
  onClose: () => void;
}

export class PageSocket {
  private readonly frames = new Budget(kFrames.capacity, kFrames.perSecond);
  private readonly watches = new Budget(kWatches.capacity, kWatches.perSecond);
  private readonly controls = new Budget(kControls.capacity, kControls.perSecond);
  private readonly refusals = new Budget(kRefusals.capacity, kRefusals.perSecond);
  private ended = false;

  constructor(private readonly options: PageSocketOptions) {
    const { socket } = options;
    socket.on('message', (raw, isBinary) => {
      if (this.ended) return;
      if (!this.frames.take()) return this.end(kClosePolicy, `more than ${kFrames.perSecond} messages a second`);
      const reading = readPageMessage(raw, isBinary);
      if (!reading.ok) return this.end(reading.code, reading.reason);
      this.dispatch(reading.message);
    });
    // ws closes the socket itself on a frame it cannot take (over its size limit, text that is
    // not UTF-8, a broken frame) and reports why here.
    socket.on('error', (error) => this.end(null, error.message));
    socket.on('close', () => {
      this.ended = true;
      options.onClose();
      options.route.close().catch((error: Error) => options.log(`page ${options.clientId}: closing its route: ${error.message}`));
    });
  }

  get clientId(): string {
    return this.options.clientId;
  }

  /** Sends a message to the page (dropped once the socket is closing). */
  send = (message: object): void => {
    const { socket } = this.options;
    if (this.ended || socket.readyState !== socket.OPEN) return;
    if (socket.bufferedAmount > kMaxBufferedBytes) {
      this.end(null, `not reading: over ${kMaxBufferedBytes} bytes unsent`);
      socket.terminate();
      return;
    }
    socket.send(JSON.stringify(message));
  };

  /** Closes the socket with a code and reason (null: ws is closing it already), logged once. */
  end(code: number | null, reason: string): void {
    if (this.ended) return;
    this.ended = true;
    this.options.log(`page ${this.options.clientId} closed: ${reason}${code === null ? '' : ` (${code})`}`);
    if (code !== null) this.options.socket.close(code, clip(reason));
  }

  private dispatch(message: PageMessage): void {
    const { route, log, clientId } = this.options;
    const failed = (what: string) => (error: Error) => {
      log(`page ${clientId}: ${what}: ${error.message}`);
      this.send({ type: 'error', generation: route.generation, message: error.message } satisfies ToViewer);
    };
    switch (message.type) {
      case 'watch':
      case 'reconnect':
        if (!this.watches.take()) {
          const reason = `reconnecting too often: try again in ${this.watches.waitSeconds} s`;
          return this.refuse(reason, () => this.send({ type: 'refused', generation: route.generation, reason } satisfies ToViewer));
        }
        route.watch().catch(failed('watch'));
        return;
      case 'close':
        route.stop().catch(failed('stop'));
        return;
      case 'answer':
      case 'ice':
        route.signal(message).catch(failed(message.type));
        return;
      default:
        if (!this.controls.take()) {
          const error = `too many controls: try again in ${this.controls.waitSeconds} s`;
          return this.refuse(error, () => this.send({ type: 'control', action: message.type, ok: false, error }));
        }
        this.options.control(message, route, this.send);
    }
  }

  // A request over its budget: told why while the page's refusals last, closed after.
  private refuse(reason: string, reply: () => void): void {
    if (this.refusals.take()) reply();
    else this.end(kClosePolicy, `flood: ${reason}`);
  }
}

// A close reason is at most 123 bytes of UTF-8.
function clip(reason: string): string {
  let clipped = reason;
  while (Buffer.byteLength(clipped) > 123) clipped = clipped.slice(0, -1);
  return clipped;
}

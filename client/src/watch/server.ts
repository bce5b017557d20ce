// The watch page's server: serves the page on an HTTP address, carries each browser's
// signalling over a WebSocket to an engine peer of its own while the page watches, and runs
// the operator's controls (swap, overlay text, snapshot, tier) against the engine for every
// connected page. With a Janus publication, each page subscribes to the room instead, through
// the same WebSocket. Only the page it serves gets in (see door.ts).
import * as fs from 'node:fs';
import * as http from 'node:http';
import type * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import { WebSocketServer, type WebSocket } from 'ws';
import type { Engine } from '../engine';
import { CommandError } from '../errors';
import { limits, type Rect, type Quaternion, type Tier } from '../protocol';
import type { JanusPublication } from '../janus/publish';
import { Budget } from './budget';
import { Controls } from './controls';
import { DirectRoute } from './direct-route';
import type { Route } from './route';
import { Door, makeToken } from './door';
import { JanusWatcher } from './janus-watcher';
import { kMaxMessageBytes } from './messages';
import { PageSocket, type Control } from './page-socket';

const kPageFolder = path.resolve(__dirname, '../../page');
const kTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};
const kPageFiles = new Set(['index.html', 'watch.js', 'watch.css']);

/** The scene values a swap sends again with each update (from the launch document). */
export interface SceneLayout {
  width: number;
  height: number;
  pip_rect: Rect;
  model_rect: Rect;
  logo_rect: Rect;
  text_rect: Rect;
  quaternion: Quaternion;
  pip_visible?: boolean;
  main_visible?: boolean;
}

export interface WatchServerOptions {
  engine: Engine;
  /** The launch document's layout: needed for swapping in a runtime with file inputs. */
  layout: SceneLayout | null;
  /** The remote tiers the launch document configures (the page offers these). */
  tiers?: Tier[];
  /** Address to listen on (default 127.0.0.1) and port (default 0: the system picks one). */
  host?: string;
  port?: number;
  /** Host names besides the listening address that the page may be reached by (each at the
   * same port). A name here is trusted not to be rebound to this machine by a stranger. */
  allowHosts?: string[];
  /** How long a page's engine peer may take to connect before its place is freed (default 20 s). */
  connectTimeoutMs?: number;
  /** Pages watch from this Janus room, where the engine publishes once, instead of a peer each. */
  janus?: { url: string; room: number; publication: JanusPublication };
  /** Where refusals and closed sockets are reported (default: standard error). */
  log?: (line: string) => void;
}

/** What the page hears besides signalling. */
export type ControlReply =
  | {
      type: 'hello';
      clientId: string;
      limit: number | null;
      tiers: Tier[];
      snapshots: boolean;
      swap: boolean;
      janus?: { room: number };
    }
  | { type: 'enginePeers'; peers: string[] }
  | { type: 'control'; action: Control['type']; ok: true; detail?: unknown }
  | { type: 'control'; action: Control['type']; ok: false; error: string }
  | { type: 'snapshot'; dataUrl: string; width: number; height: number; sceneRevision: number };

/** The most sockets open at once (a Janus room serves many pages); more are refused (503). */
export const kMaxSockets = 256;

export class WatchServer {
  private readonly http: http.Server;
  private readonly sockets: WebSocketServer;
  private readonly pages = new Set<PageSocket>();
  private readonly routes = new Set<Route>();
  // The engine's peers with a peerState in the last few seconds (it reports each every 2 s);
  // bounded by the engine's own peers.
  private readonly peersSeen = new Map<string, number>();
  private readonly controls: Controls;
  private readonly token = makeToken();
  private readonly log: (line: string) => void;
  // Refusals are logged at a bounded rate, the rest counted into the next line.
  private readonly refusalLines = new Budget(5, 0.2);
  private refusalsUnlogged = 0;
  private door: Door | null = null;
  private counter = 0;
  private address = '';

  constructor(private readonly options: WatchServerOptions) {
    this.log = options.log ?? ((line) => process.stderr.write(`zeltrane-watch: ${line}\n`));
    this.controls = new Controls(options.engine, options.layout);
    this.http = http.createServer((request, response) => this.serve(request, response));
    this.sockets = new WebSocketServer({ noServer: true, maxPayload: kMaxMessageBytes });
    this.http.on('upgrade', (request: http.IncomingMessage, socket: net.Socket, head: Buffer) => this.upgrade(request, socket, head));
    const janus = options.janus;
    if (janus) {
      // A republication (Janus restarted) is a new feed: every watching page subscribes again.
      janus.publication.on('published', () => {
        for (const route of this.routes) {
          if (route instanceof JanusWatcher && route.watching) route.start().catch((error: Error) => this.log(`resubscribing: ${error.message}`));
        }
      });
      options.engine.on('peerState', (data: { clientId: string }) => this.peerSeen(data.clientId));
    }
  }

  /** Starts listening; resolves with the page's address, secret included. */
  listen(): Promise<string> {
    return new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(this.options.port ?? 0, this.options.host ?? '127.0.0.1', () => {
        const bound = this.http.address();
        if (!bound || typeof bound === 'string') return reject(new Error('no TCP address'));
        this.door = new Door(this.token, bound.address, bound.port, this.options.allowHosts ?? []);
        const shown = printedAddress(bound.address);
        const host = shown.includes(':') ? `[${shown}]` : shown;
        this.address = `http://${host}:${bound.port}/?token=${this.token}`;
        resolve(this.address);
      });
    });
  }

  /** The page's address with its secret: whoever has it may watch and steer. */
  get url(): string {
    return this.address;
  }

  /** Closes every page's peer, the sockets and the HTTP server. */
  async close(): Promise<void> {
    await Promise.allSettled([...this.routes].map((route) => route.close()));
    for (const socket of this.sockets.clients) socket.terminate();
    await new Promise<void>((resolve) => this.sockets.close(() => resolve()));
    this.http.closeAllConnections();
    await new Promise<void>((resolve) => this.http.close(() => resolve()));
  }

  private admit(request: http.IncomingMessage): ReturnType<Door['admit']> {
    const admission = this.door ? this.door.admit(request) : { ok: false as const, status: 503, reason: 'not listening yet' };
    if (!admission.ok) {
      if (!this.refusalLines.take()) this.refusalsUnlogged += 1;
      else {
        const more = this.refusalsUnlogged ? ` (and ${this.refusalsUnlogged} more refused before)` : '';
        this.refusalsUnlogged = 0;
        const what = `${request.method} ${new URL(request.url ?? '/', 'http://page').pathname}`;
        this.log(`refused ${what} from ${request.socket.remoteAddress}: ${admission.reason}${more}`);
      }
    }
    return admission;
  }

  private serve(request: http.IncomingMessage, response: http.ServerResponse): void {
    const admission = this.admit(request);
    if (!admission.ok) {
      response.writeHead(admission.status, { 'content-type': 'text/plain', connection: 'close' });
      response.end(`${admission.reason}\n`);
      return;
    }
    const name = new URL(request.url ?? '/', 'http://page').pathname.slice(1) || 'index.html';
    if (request.method !== 'GET' || !kPageFiles.has(name)) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found\n');
      return;
    }
    fs.readFile(path.join(kPageFolder, name), (error, body) => {
      if (error) {
        response.writeHead(500, { 'content-type': 'text/plain' });
        response.end(`${error.message}\n`);
        return;
      }
      response.writeHead(200, {
        'content-type': kTypes[path.extname(name)],
        'cache-control': 'no-store',
        // The address carries the secret: never sent on as a referrer; no other site frames the page.
        'referrer-policy': 'no-referrer',
        'content-security-policy': "frame-ancestors 'none'",
        ...(admission.setCookie ? { 'set-cookie': admission.setCookie } : {}),
      });
      response.end(body);
    });
  }

  private upgrade(request: http.IncomingMessage, socket: net.Socket, head: Buffer): void {
    socket.on('error', () => {}); // a peer that resets mid-handshake is nobody's failure
    const pathname = new URL(request.url ?? '/', 'http://page').pathname;
    const admission = this.admit(request);
    const refusal = !admission.ok
      ? admission
      : pathname !== '/signal'
        ? { status: 404, reason: 'not found' }
        : this.sockets.clients.size >= kMaxSockets
          ? { status: 503, reason: `${kMaxSockets} pages are connected already` }
          : null;
    if (refusal) {
      const text = `${refusal.reason}\n`;
      socket.end(
        `HTTP/1.1 ${refusal.status} ${http.STATUS_CODES[refusal.status]}\r\nconnection: close\r\n` +
          `content-type: text/plain\r\ncontent-length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
      );
      return;
    }
    this.sockets.handleUpgrade(request, socket, head, (ws) => this.connect(ws));
  }

  private peerSeen(clientId: string): void {
    const now = Date.now();
    this.peersSeen.set(clientId, now);
    for (const [id, at] of this.peersSeen) if (now - at > 5000) this.peersSeen.delete(id);
    const message: ControlReply = { type: 'enginePeers', peers: [...this.peersSeen.keys()].sort() };
    for (const page of this.pages) page.send(message);
  }

  private connect(socket: WebSocket): void {
    const clientId = `watch-${++this.counter}`;
    const janus = this.options.janus;
    let page: PageSocket | null = null;
    const send = (message: object) => page?.send(message);
    const route: Route = janus
      ? new JanusWatcher({
          url: janus.url,
          room: janus.room,
          feedId: () => (janus.publication.state === 'publishing' ? janus.publication.feedId : 0),
          send,
        })
      : new DirectRoute(this.options.engine, clientId, send, this.options.connectTimeoutMs ?? 20000);
    page = new PageSocket({
      socket,
      clientId,
      route,
      control: (message, on, reply) => this.control(on, message, reply),
      log: this.log,
      onClose: () => {
        this.pages.delete(page!);
        this.routes.delete(route);
      },
    });
    this.pages.add(page);
    this.routes.add(route);
    // The page asks to watch when it is ready to show the stream; until then it holds no peer.
    page.send({
      type: 'hello',
      clientId,
      limit: janus ? null : limits.peers,
      tiers: janus ? [] : (this.options.tiers ?? []),
      snapshots: true,
      swap: this.controls.canSwap,
      ...(janus ? { janus: { room: janus.room } } : {}),
    } satisfies ControlReply);
  }

  private control(route: Route, message: Control, send: (m: ControlReply) => void): void {
    const run = async (): Promise<unknown> => {
      switch (message.type) {
        case 'swap':
          return this.controls.swap();
        case 'overlay':
          return this.controls.overlayText(message.text);
        case 'tier':
          return route.requestTier(message.tier);
        case 'snapshot': {
          const shot = await this.controls.snapshot();
          send({ type: 'snapshot', ...shot });
          return { sceneRevision: shot.sceneRevision };
        }
      }
    };
    run().then(
      (detail) => send({ type: 'control', action: message.type, ok: true, detail }),
      (error: Error) =>
        send({
          type: 'control',
          action: message.type,
          ok: false,
          error: error instanceof CommandError ? error.engineMessage : error.message,
        }),
    );
  }
}

// The address to print: the bound one, or for a wildcard an address of this machine that
// other machines can reach (the first non-internal IPv4 one), else loopback.
function printedAddress(bound: string): string {
  if (bound !== '0.0.0.0' && bound !== '::') return bound;
  for (const list of Object.values(os.networkInterfaces())) {
    for (const entry of list ?? []) if (entry.family === 'IPv4' && !entry.internal) return entry.address;
  }
  return '127.0.0.1';
}

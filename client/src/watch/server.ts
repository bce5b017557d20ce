// The watch page's server: serves the page on an HTTP address, carries each browser's
// signalling over a WebSocket to a Viewer of its own, and runs the operator's controls
// (swap, overlay text, snapshot, tier) against the engine for every connected page. With a
// Janus publication, each page subscribes to the room instead, through the same WebSocket.
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as path from 'node:path';
import { WebSocketServer, type WebSocket } from 'ws';
import type { Engine } from '../engine';
import { CommandError } from '../errors';
import { limits, type Rect, type Quaternion, type Tier } from '../protocol';
import { Viewer, type FromViewer, type SignallingTransport, type ToViewer } from '../viewer';
import type { JanusPublication } from '../janus/publish';
import { Controls } from './controls';
import { JanusWatcher } from './janus-watcher';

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
  /** Pages watch from this Janus room, where the engine publishes once, instead of a peer each. */
  janus?: { url: string; room: number; publication: JanusPublication };
}

/** What the page asks for besides signalling. */
type Control =
  | { type: 'swap' }
  | { type: 'overlay'; text: string }
  | { type: 'snapshot' }
  | { type: 'tier'; tier: Tier };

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

export class WatchServer {
  private readonly http: http.Server;
  private readonly sockets: WebSocketServer;
  private readonly viewers = new Set<Viewer>();
  private readonly watchers = new Set<JanusWatcher>();
  private readonly pages = new Set<(message: ControlReply) => void>();
  // The engine's peers with a peerState in the last few seconds (it reports each every 2 s).
  private readonly peersSeen = new Map<string, number>();
  private readonly controls: Controls;
  private counter = 0;
  private address = '';

  constructor(private readonly options: WatchServerOptions) {
    this.controls = new Controls(options.engine, options.layout);
    this.http = http.createServer((request, response) => this.serve(request, response));
    this.sockets = new WebSocketServer({ server: this.http, path: '/signal', maxPayload: 1024 * 1024 });
    this.sockets.on('connection', (socket) => this.connect(socket));
    const janus = options.janus;
    if (janus) {
      // A republication (Janus restarted) is a new feed: every page subscribes again.
      janus.publication.on('published', () => {
        for (const watcher of this.watchers) void watcher.start();
      });
      options.engine.on('peerState', (data: { clientId: string }) => this.peerSeen(data.clientId));
    }
  }

  /** Starts listening; resolves with the page's address. */
  listen(): Promise<string> {
    return new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(this.options.port ?? 0, this.options.host ?? '127.0.0.1', () => {
        const bound = this.http.address();
        if (!bound || typeof bound === 'string') return reject(new Error('no TCP address'));
        const host = bound.family === 'IPv6' ? `[${bound.address}]` : bound.address;
        this.address = `http://${host}:${bound.port}/`;
        resolve(this.address);
      });
    });
  }

  get url(): string {
    return this.address;
  }

  /** Closes every viewer's peer, the sockets and the HTTP server. */
  async close(): Promise<void> {
    await Promise.allSettled([...this.viewers].map((viewer) => viewer.close()));
    await Promise.allSettled([...this.watchers].map((watcher) => watcher.close()));
    for (const socket of this.sockets.clients) socket.terminate();
    await new Promise<void>((resolve) => this.sockets.close(() => resolve()));
    await new Promise<void>((resolve) => this.http.close(() => resolve()));
  }

  private serve(request: http.IncomingMessage, response: http.ServerResponse): void {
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
      response.writeHead(200, { 'content-type': kTypes[path.extname(name)], 'cache-control': 'no-store' });
      response.end(body);
    });
  }

  private peerSeen(clientId: string): void {
    const now = Date.now();
    this.peersSeen.set(clientId, now);
    for (const [id, at] of this.peersSeen) if (now - at > 5000) this.peersSeen.delete(id);
    const message: ControlReply = { type: 'enginePeers', peers: [...this.peersSeen.keys()].sort() };
    for (const send of this.pages) send(message);
  }

  private connect(socket: WebSocket): void {
    const clientId = `watch-${++this.counter}`;
    const send = (message: ToViewer | ControlReply) => {
      if (socket.readyState === socket.OPEN) socket.send(JSON.stringify(message));
    };
    if (this.options.janus) {
      this.connectToJanus(socket, clientId, send, this.options.janus);
      return;
    }
    const transport: SignallingTransport = { send, onmessage: null };
    const viewer = new Viewer(this.options.engine, transport, { clientId });
    this.viewers.add(viewer);
    socket.on('message', (raw) => {
      let message: FromViewer | Control;
      try {
        message = JSON.parse(String(raw));
      } catch {
        return;
      }
      if (message.type === 'answer' || message.type === 'ice' || message.type === 'reconnect' || message.type === 'close') {
        transport.onmessage?.(message);
      } else {
        this.control(viewer, message, send);
      }
    });
    socket.on('close', () => {
      this.viewers.delete(viewer);
      viewer.close().catch(() => {});
    });
    send({
      type: 'hello',
      clientId,
      limit: limits.peers,
      tiers: this.options.tiers ?? [],
      snapshots: true,
      swap: this.controls.canSwap,
    });
    // A peer needs the encoded stream: the engine refuses peers before "mediaReady".
    this.options.engine.mediaReady
      .then(() => viewer.start())
      .catch((error: Error) => send({ type: 'refused', generation: viewer.generation, reason: error.message }));
  }

  // A page that watches from the Janus room: no engine peer of its own, no tier to choose.
  private connectToJanus(
    socket: WebSocket,
    clientId: string,
    send: (message: ToViewer | ControlReply) => void,
    janus: NonNullable<WatchServerOptions['janus']>,
  ): void {
    const watcher = new JanusWatcher({
      url: janus.url,
      room: janus.room,
      feedId: () => (janus.publication.state === 'publishing' ? janus.publication.feedId : 0),
      send,
    });
    this.watchers.add(watcher);
    this.pages.add(send);
    socket.on('message', (raw) => {
      let message: FromViewer | Control;
      try {
        message = JSON.parse(String(raw));
      } catch {
        return;
      }
      if (message.type === 'answer' || message.type === 'ice' || message.type === 'reconnect' || message.type === 'close') {
        watcher
          .fromPage(message)
          .catch((error: Error) => send({ type: 'error', generation: watcher.generation, message: error.message }));
      } else {
        this.control(null, message, send);
      }
    });
    socket.on('close', () => {
      this.watchers.delete(watcher);
      this.pages.delete(send);
      watcher.close().catch(() => {});
    });
    send({
      type: 'hello',
      clientId,
      limit: null,
      tiers: [],
      snapshots: true,
      swap: this.controls.canSwap,
      janus: { room: janus.room },
    });
    void watcher.start();
  }

  private control(viewer: Viewer | null, message: Control, send: (m: ControlReply) => void): void {
    const run = async (): Promise<unknown> => {
      switch (message.type) {
        case 'swap':
          return this.controls.swap();
        case 'overlay':
          return this.controls.overlayText(String(message.text ?? ''));
        case 'tier':
          if (!viewer) throw new Error('tiers do not apply: this page watches through Janus');
          return viewer.requestTier(message.tier);
        case 'snapshot': {
          const shot = await this.controls.snapshot();
          send({ type: 'snapshot', ...shot });
          return { sceneRevision: shot.sceneRevision };
        }
        default:
          throw new Error(`unknown control ${(message as { type: string }).type}`);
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

// A Janus of the test's own: configuration generated in a temporary folder (its own plug-in
// and transport folders holding only the video room and the HTTP transport), the HTTP API on
// 127.0.0.1 only, no admin API, ICE only on the addresses given, an explicit RTP port range.
// Never the system service: started and stopped here, and restartable on the same port.
// JanusProxy, below, stands in front of one and misbehaves on demand.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const kJanus = process.env.ZELTRANE_JANUS || '/usr/bin/janus';
const kLibDir = process.env.ZELTRANE_JANUS_LIB || '/usr/lib/x86_64-linux-gnu/janus';

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A TCP port on 127.0.0.1 that the kernel has just handed out (and taken back).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function writeConfig(folder, { port, iceAddresses, rtpPorts }) {
  for (const sub of ['plugins', 'transports', 'none']) fs.mkdirSync(path.join(folder, sub), { recursive: true });
  fs.symlinkSync(path.join(kLibDir, 'plugins', 'libjanus_videoroom.so'), path.join(folder, 'plugins', 'libjanus_videoroom.so'));
  fs.symlinkSync(path.join(kLibDir, 'transports', 'libjanus_http.so'), path.join(folder, 'transports', 'libjanus_http.so'));
  const none = path.join(folder, 'none');
  fs.writeFileSync(
    path.join(folder, 'janus.jcfg'),
    `general: {
  configs_folder = "${folder}"
  plugins_folder = "${path.join(folder, 'plugins')}"
  transports_folder = "${path.join(folder, 'transports')}"
  events_folder = "${none}"
  loggers_folder = "${none}"
  debug_level = 4
  debug_timestamps = true
  server_name = "zeltrane-test"
  session_timeout = 60
}
media: {
  rtp_port_range = "${rtpPorts}"
}
nat: {
  nice_debug = false
  ignore_mdns = true
  ice_enforce_list = "${iceAddresses.join(',')}"
}
plugins: {
}
transports: {
}
events: {
  broadcast = false
}
`,
  );
  fs.writeFileSync(
    path.join(folder, 'janus.transport.http.jcfg'),
    `general: {
  json = "compact"
  base_path = "/janus"
  http = true
  port = ${port}
  ip = "127.0.0.1"
  https = false
}
admin: {
  admin_http = false
  admin_https = false
}
`,
  );
  // No rooms of its own: the publisher creates the ones it needs.
  fs.writeFileSync(path.join(folder, 'janus.plugin.videoroom.jcfg'), 'general: {\n}\n');
}

class JanusServer {
  // iceAddresses: where Janus gathers candidates (loopback for the engine's WHIP peer, the
  // namespace's address for browsers).
  static async start({ iceAddresses = ['127.0.0.1', '10.99.0.1'], rtpPorts = '40000-40999' } = {}) {
    const server = new JanusServer();
    server.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-janus-'));
    server.port = await freePort();
    writeConfig(server.folder, { port: server.port, iceAddresses, rtpPorts });
    server.url = `http://127.0.0.1:${server.port}/janus`;
    server.runs = 0;
    await server.launch();
    return server;
  }

  async launch() {
    this.runs += 1;
    this.log = path.join(this.folder, `janus-${this.runs}.log`);
    const out = fs.openSync(this.log, 'w');
    this.child = spawn(kJanus, ['-C', path.join(this.folder, 'janus.jcfg'), '-F', this.folder, '-o', ...(process.env.ZELTRANE_JANUS_ARGS ? process.env.ZELTRANE_JANUS_ARGS.split(' ') : [])], {
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.exit = null;
    this.exited.then((exit) => (this.exit = exit));
    await this.ready();
  }

  // Bounded: Janus answers its info request within 20 s, or the start fails with its log.
  async ready(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.exit) break;
      try {
        const response = await fetch(`${this.url}/info`, { signal: AbortSignal.timeout(2000) });
        if (response.ok) return;
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    throw new Error(`Janus did not start (exit ${JSON.stringify(this.exit)}): ${this.tail()}`);
  }

  // CPU seconds Janus has used so far, from /proc.
  cpuSeconds() {
    const stat = fs.readFileSync(`/proc/${this.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  }

  // Ends Janus at once (SIGKILL), as a crash would.
  async kill() {
    if (!this.exit) this.child.kill('SIGKILL');
    await this.exited;
  }

  async restart() {
    await this.kill();
    await this.launch();
  }

  async stop() {
    if (!this.exit) {
      this.child.kill('SIGTERM');
      const done = await Promise.race([this.exited, sleep(10000).then(() => null)]);
      if (!done) this.child.kill('SIGKILL');
      await this.exited;
    }
    if (!process.env.ZELTRANE_KEEP_JANUS) fs.rmSync(this.folder, { recursive: true, force: true });
  }

  tail(lines = 30) {
    try {
      return fs.readFileSync(this.log, 'utf8').trim().split('\n').slice(-lines).join('\n');
    } catch {
      return '';
    }
  }
}

// What a misbehaving Janus answers, by kind: each writes one whole reply (or a broken one).
const kGarbage = {
  null: (res) => reply(res, 200, 'null'),
  '[null]': (res) => reply(res, 200, '[null]'),
  'not JSON': (res) => reply(res, 200, '<html><body>502 Bad Gateway</body></html>', 'text/html'),
  'HTTP 500': (res) => reply(res, 500, 'Internal Server Error', 'text/plain'),
  // Promises 400 bytes, sends 20 and closes the connection.
  'truncated body': (res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': '400' });
    res.write('{"janus":"success","');
    setTimeout(() => res.socket?.destroy(), 50);
  },
};

function reply(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// A stand-in Janus in front of a real one, on a port of its own on 127.0.0.1: it forwards every
// request to the real Janus (whose death the client then sees as its own), and on demand
// answers chosen requests with garbage or runs an action before relaying a chosen answer.
// `garble(kind, match)`: the next request that match({method, body}) accepts gets garbage of
// that kind (event polls already waiting included). `before(match, action)`: once, before
// relaying a reply that match({method, body, reply}) accepts, runs action and awaits it.
// `unreachable(action)`: once, when a request finds the real Janus gone, runs action.
class JanusProxy {
  static async start(upstream) {
    const proxy = new JanusProxy();
    proxy.upstream = new URL(upstream);
    proxy.rules = [];
    proxy.polls = new Set();
    proxy.sockets = new Set();
    proxy.server = http.createServer((req, res) => proxy.handle(req, res));
    proxy.server.on('connection', (socket) => {
      proxy.sockets.add(socket);
      socket.on('close', () => proxy.sockets.delete(socket));
    });
    await new Promise((resolve) => proxy.server.listen(0, '127.0.0.1', resolve));
    proxy.url = `http://127.0.0.1:${proxy.server.address().port}${proxy.upstream.pathname}`;
    return proxy;
  }

  garble(kind, match) {
    if (!kGarbage[kind]) throw new Error(`no garbage of kind ${kind}`);
    const rule = { garbage: kind, match };
    this.rules.push(rule);
    for (const poll of this.polls) {
      if (this.take(rule, { method: 'GET', body: null })) {
        poll.abort();
        kGarbage[kind](poll.res);
        return;
      }
    }
  }

  before(match, action) {
    this.rules.push({ before: action, match });
  }

  unreachable(action) {
    this.onUnreachable = action;
  }

  take(rule, request) {
    if (!this.rules.includes(rule) || !rule.match(request)) return false;
    this.rules.splice(this.rules.indexOf(rule), 1);
    return true;
  }

  async handle(req, res) {
    const raw = await readBody(req);
    let body = null;
    try {
      body = raw.length ? JSON.parse(raw.toString()) : null;
    } catch {
      // Passed on as it is.
    }
    const request = { method: req.method, body };
    const garbage = this.rules.find((rule) => rule.garbage && this.take(rule, request));
    if (garbage) return kGarbage[garbage.garbage](res);
    const controller = new AbortController();
    const poll = { res, abort: () => controller.abort() };
    if (req.method === 'GET') this.polls.add(poll);
    // A client that gave up on its request (a session it ended) leaves no poll behind here.
    res.on('close', () => {
      if (!res.writableFinished) controller.abort();
      this.polls.delete(poll);
    });
    let upstream;
    let text;
    try {
      upstream = await fetch(new URL(req.url, this.upstream), {
        method: req.method,
        headers: { 'content-type': 'application/json' },
        body: req.method === 'GET' ? undefined : raw,
        signal: controller.signal,
      });
      text = await upstream.text();
    } catch {
      // The real Janus is gone (or this poll was answered with garbage): as Janus's own
      // death would, the connection just closes.
      if (controller.signal.aborted) return;
      res.socket?.destroy();
      const action = this.onUnreachable;
      this.onUnreachable = null;
      action?.();
      return;
    } finally {
      this.polls.delete(poll);
    }
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // Not JSON: no rule looks at it.
    }
    const before = this.rules.find((rule) => rule.before && this.take(rule, { ...request, reply: parsed }));
    if (before) await before.before();
    reply(res, upstream.status, text, upstream.headers.get('content-type') ?? 'application/json');
  }

  async stop() {
    for (const poll of this.polls) poll.abort();
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

module.exports = { JanusServer, JanusProxy, kGarbageKinds: Object.keys(kGarbage) };

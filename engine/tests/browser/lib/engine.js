// The parent process of a publishing engine: starts zeltrane with a publication mode, writes
// JSON command lines to its standard input and reads responses and events from its standard
// output, exactly as the control channel frames them (one compact JSON object a line).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { within } = require('./wait');

const kRoot = path.resolve(__dirname, '../../../..');
const kNotYet = 'native publication is not part of this build yet';
const kCleanStop =
  'Publication probe stopped cleanly; receiver decode and external recording evidence are required to qualify output.';

function engineBinary() {
  return process.env.ZELTRANE_BIN || path.join(kRoot, 'build', 'zeltrane');
}

// Makes the bundled probe fixtures (two MP4 test patterns, a logo, scene.json) in folder.
function makeFixtures(folder, { width = 320, height = 180, frames = 5400 } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const made = spawnSync(
    path.join(kRoot, 'scripts', 'make-probe-fixtures'),
    [folder, String(width), String(height), String(frames)],
    { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8', timeout: 300000 },
  );
  if (made.status !== 0) throw new Error(`make-probe-fixtures failed (${made.status}): ${made.stderr}`);
  return folder;
}

// The fixtures folder of this run: ZELTRANE_BROWSER_FIXTURES (made once by the runner) or
// a folder made here on first use: three minutes of input (the longest probe) at a small
// size, since the engine scales its inputs to the scene's size anyway; once a file ends
// its input holds the last frame and the composed stream carries hardly any new frames.
let fixtureFolder = process.env.ZELTRANE_BROWSER_FIXTURES || null;
function fixtures() {
  if (!fixtureFolder) {
    fixtureFolder = makeFixtures(fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-browser-')));
  }
  return fixtureFolder;
}

// A copy of the fixtures' scene.json whose probe lasts seconds; returns its path.
function scene(seconds = 60) {
  const folder = fixtures();
  const text = fs
    .readFileSync(path.join(folder, 'scene.json'), 'utf8')
    .replace(/"duration_seconds":\s*\d+/, `"duration_seconds": ${seconds}`);
  const file = path.join(folder, `scene-${seconds}s.json`);
  fs.writeFileSync(file, text);
  return file;
}

class Engine extends EventEmitter {
  // mode: "--publish-probe", "--engine" or "--manual-probe".
  constructor(scenePath, { mode = '--publish-probe', binary = engineBinary(), env = {} } = {}) {
    super();
    this.nextId = 1;
    this.pending = new Map(); // id -> resolve
    this.events = []; // every event, in arrival order
    this.arrivals = new WeakMap(); // event -> Date.now() at its arrival
    this.lines = []; // every stdout line, raw
    this.stderr = '';
    this.child = spawn(binary, [mode, scenePath], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        for (const resolve_pending of this.pending.values()) resolve_pending(null);
        this.pending.clear();
        resolve(this.exit);
        this.emit('exit', this.exit);
      });
    });
    this.child.on('error', (error) => this.emit('spawnError', error));
    this.child.stdin.on('error', () => {}); // a closed pipe shows up as the child's exit
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      if (process.env.ZELTRANE_ECHO_STDERR) process.stderr.write(chunk);
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
  }

  onLine(line) {
    this.lines.push(line);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.emit('garbage', line);
      return;
    }
    if (message.type === 'response' && this.pending.has(message.id)) {
      const resolve = this.pending.get(message.id);
      this.pending.delete(message.id);
      resolve(message);
    } else if (message.type === 'event') {
      this.arrivals.set(message, Date.now());
      this.events.push(message);
      this.emit('event', message);
    } else {
      this.emit('garbage', line);
    }
  }

  // Writes one raw line (newline added); for framing cases the caller builds it.
  writeLine(text) {
    this.child.stdin.write(`${text}\n`);
  }

  // Sends {"id","command","args"} and resolves to the whole response object ({type, id,
  // success, result} or {type, id, success, error}); null if the engine exits first.
  command(name, args, timeoutMs = 30000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.exit) return resolve(null);
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`engine: no response to ${name} (id ${id}) in ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, (response) => {
        clearTimeout(timer);
        resolve(response);
      });
      this.writeLine(JSON.stringify({ id, command: name, args }));
    });
  }

  // Like command, but the response must be a success; resolves to its result.
  async ok(name, args, timeoutMs) {
    const response = await this.command(name, args, timeoutMs);
    if (!response) throw new Error(`engine exited before answering ${name}: ${this.tail()}`);
    if (!response.success) throw new Error(`engine refused ${name}: ${response.error}`);
    return response.result;
  }

  // Resolves to the first event (already received or future) that matches; bounded.
  waitEvent(predicate, timeoutMs, what = 'event', from = 0) {
    const seen = this.events.slice(from).find(predicate);
    if (seen) return Promise.resolve(seen);
    if (this.exit) {
      return Promise.reject(new Error(`engine exited before ${what}: ${this.tail()}`));
    }
    return new Promise((resolve, reject) => {
      const onEvent = (event) => {
        if (!predicate(event)) return;
        finish();
        resolve(event);
      };
      const onExit = () => {
        finish();
        reject(new Error(`engine exited while waiting for ${what}: ${this.tail()}`));
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`engine: timed out waiting for ${what}`));
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.off('event', onEvent);
        this.off('exit', onExit);
      };
      this.on('event', onEvent);
      this.on('exit', onExit);
    });
  }

  // When event (one of this.events) arrived, as a Date.now() value.
  arrivedAt(event) {
    return this.arrivals.get(event);
  }

  // Events about one peer (clientId, generation), by name.
  peerEvents(name, clientId, generation) {
    return this.events.filter(
      (e) =>
        e.event === name && e.data && e.data.clientId === clientId && e.data.generation === generation,
    );
  }

  waitPeerEvent(name, clientId, generation, timeoutMs, accept = () => true) {
    return this.waitEvent(
      (e) =>
        e.event === name &&
        e.data &&
        e.data.clientId === clientId &&
        e.data.generation === generation &&
        accept(e.data.detail),
      timeoutMs,
      `${name} of ${clientId}/${generation}`,
    );
  }

  // End of the control input: the engine stops at its next tick.
  closeInput() {
    this.child.stdin.end();
  }

  // CPU seconds the engine process has used so far (all its threads), from /proc.
  cpuSeconds() {
    const stat = fs.readFileSync(`/proc/${this.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    const ticks = Number(fields[11]) + Number(fields[12]);
    return ticks / kClockTicks;
  }

  // Stops the engine if it still runs (end of input first, then a bounded wait, then kill).
  async stop(graceMs = 20000) {
    if (this.exit) return this.exit;
    this.closeInput();
    if ((await within(this.exited, graceMs)) === 'timeout') {
      this.child.kill('SIGKILL');
    }
    return this.exited;
  }

  tail(lines = 20) {
    return this.stderr.trim().split('\n').slice(-lines).join('\n');
  }
}

const kClockTicks = (() => {
  const r = spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' });
  return Number(r.stdout) || 100;
})();

// Whether this engine build publishes: a publication probe that does not end at once with
// the "not part of this build yet" notice. Resolves to {available, reason}.
async function publicationAvailable(scenePath) {
  const engine = new Engine(scenePath);
  const spawnError = new Promise((resolve) => engine.once('spawnError', resolve));
  engine.closeInput();
  const outcome = await within(Promise.race([engine.exited, spawnError]), 60000);
  if (outcome instanceof Error) {
    return { available: false, reason: `engine not built (${outcome.message})` };
  }
  if (outcome === 'timeout') await engine.stop(1000);
  if (engine.stderr.includes(kNotYet)) {
    return { available: false, reason: `engine says: ${kNotYet}` };
  }
  return { available: true, reason: '' };
}

module.exports = { Engine, makeFixtures, fixtures, scene, publicationAvailable, engineBinary, kCleanStop, kRoot };

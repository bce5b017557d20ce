// The engine as the browser tests see it: zeltrane-client's Engine (spawning, JSON-line
// framing, responses matched by id, the command window, exit and standard error) with what
// only the tests need on top: a log of every event with its arrival time, waits over that
// log, responses as the engine wrote them (so that a test asserts on a refusal's exact text),
// the whole of standard error, and the process's CPU time. Also the probe fixtures.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { Engine: ClientEngine, CommandError, EngineStartError } = require('./client');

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

// Emits 'event' with each entry of the log ({type: 'event', event, data}, as the engine
// wrote it) and 'exit' with the exit status.
class Engine extends EventEmitter {
  // Starts the engine and resolves once it has announced "processReady" (which the log
  // holds). mode: "publish-probe" (default), "engine" or "manual-probe", with or without
  // the leading "--"; env adds to this process's environment.
  static async start(launchDocument, { mode = 'publish-probe', binary = engineBinary(), env = {} } = {}) {
    const engine = new Engine();
    engine.client = await ClientEngine.start({
      binary,
      mode,
      launchDocument,
      env: { ...process.env, ...env },
      commandTimeoutMs: 30000,
      stopTimeoutMs: 60000,
      onStderr: (text) => {
        engine.stderr += text;
        if (process.env.ZELTRANE_ECHO_STDERR) process.stderr.write(text);
      },
      // From the first line on, so that the log starts with "processReady".
      listeners: {
        line: (text) => engine.lines.push(text),
        event: (name, data) => engine.record(name, data),
        exit: (status) => {
          engine.exit = status;
          engine.emit('exit', status);
        },
      },
    });
    engine.pid = engine.client.pid;
    engine.exited = engine.client.exited;
    return engine;
  }

  constructor() {
    super();
    this.setMaxListeners(0);
    this.events = []; // every event, in arrival order
    this.arrivals = new WeakMap(); // event -> Date.now() at its arrival
    this.lines = []; // every stdout line, raw
    this.stderr = '';
    this.exit = undefined; // the exit status once the engine has ended
  }

  record(name, data) {
    const event = { type: 'event', event: name, data };
    this.arrivals.set(event, Date.now());
    this.events.push(event);
    this.emit('event', event);
  }

  // Sends a command and resolves to the engine's answer as written: {success: true, result}
  // or {success: false, error}. The engine ending first, or a command left unanswered for
  // 30 s, rejects (with the end of its standard error).
  async command(name, args) {
    try {
      return { success: true, result: await this.client.rawCommand(name, args) };
    } catch (error) {
      if (error instanceof CommandError) return { success: false, error: error.engineMessage };
      throw error;
    }
  }

  // Like command, but the response must be a success; resolves to its result.
  ok(name, args) {
    return this.client.rawCommand(name, args);
  }

  // Resolves to the first event of the log from index `from` on (already received or
  // future) that matches; bounded.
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

  // End of the control input: the engine finishes what it has read and stops (the client
  // kills it should it not have exited 60 s later). `exited` resolves with its status.
  closeInput() {
    this.stopping ??= this.client.stop();
  }

  // Stops the engine if it still runs; resolves with its exit status.
  stop() {
    this.closeInput();
    return this.stopping;
  }

  // CPU seconds the engine process has used so far (all its threads), from /proc.
  cpuSeconds() {
    return processCpuSeconds(this.pid);
  }

  tail(lines = 20) {
    return this.stderr.trim().split('\n').slice(-lines).join('\n');
  }
}

const kClockTicks = (() => {
  const r = spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' });
  return Number(r.stdout) || 100;
})();

// CPU seconds (user and system, all threads) that process pid has used so far.
function processCpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  const ticks = Number(fields[11]) + Number(fields[12]);
  return ticks / kClockTicks;
}

// Whether this engine build publishes: a publication probe that does not end at once with
// the "not part of this build yet" notice. Resolves to {available, reason}. Any other
// failure to start counts as available, so that the tests run and show it.
async function publicationAvailable(scenePath, binary = engineBinary()) {
  try {
    fs.accessSync(binary, fs.constants.X_OK);
  } catch (error) {
    return { available: false, reason: `engine not built (${error.message})` };
  }
  let engine;
  try {
    engine = await Engine.start(scenePath, { binary });
  } catch (error) {
    if (error instanceof EngineStartError && error.stderrTail.includes(kNotYet)) {
      return { available: false, reason: `engine says: ${kNotYet}` };
    }
    return { available: true, reason: '' };
  }
  await engine.stop();
  if (engine.stderr.includes(kNotYet)) return { available: false, reason: `engine says: ${kNotYet}` };
  return { available: true, reason: '' };
}

module.exports = {
  Engine,
  makeFixtures,
  fixtures,
  scene,
  publicationAvailable,
  engineBinary,
  kCleanStop,
  kRoot,
};

// The parent side of the engine's control channel: spawns zeltrane in a publication mode,
// frames commands as JSON lines, matches responses by id, keeps no more commands in flight
// than the engine's command queue holds, hands events to typed listeners, and turns every way
// the engine can end (exit, signal, closed pipes) into errors that say how and why.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { EventEmitter } from 'node:events';
import * as readline from 'node:readline';
import {
  CommandError,
  CommandNotSentError,
  CommandQueueFullError,
  CommandTimeoutError,
  EngineExitError,
  EngineStartError,
  describeExit,
  type ExitStatus,
} from './errors';
import {
  limits,
  parseLine,
  type CommandArgs,
  type CommandName,
  type CommandResult,
  type EventName,
  type Events,
  type Json,
  type NoArgs,
} from './protocol';

export type Mode = 'publish-probe' | 'engine' | 'manual-probe';

export interface EngineOptions {
  /** Path of the zeltrane program; default: $ZELTRANE_BIN, else `zeltrane` on the PATH. */
  binary?: string;
  /** A mode with a control channel: "engine", "publish-probe" or "manual-probe". */
  mode: Mode | `--${Mode}`;
  /** Path of the JSON launch document. */
  launchDocument: string;
  /** Environment of the engine (default: this process's). */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** Bound on the wait for "processReady" (default 60 s). */
  startTimeoutMs?: number;
  /**
   * Bound on each command's answer, counted from the call, the wait for a place in the
   * engine's queue included; 0 waits without bound (default 60 s). A command that runs out
   * of time while still waiting is dropped unsent (CommandTimeoutError with sent false).
   */
  commandTimeoutMs?: number;
  /** Commands in flight at most, 1 to the engine's queue of 64 (default 64). */
  maxInFlight?: number;
  /**
   * Commands waiting in the client for a place in flight, at most (default 1024). A command
   * called while that many wait is refused at once with a CommandQueueFullError, never sent.
   */
  maxQueued?: number;
  /** Lines of standard error quoted in errors (default 20). */
  stderrTailLines?: number;
  /** Bound on stop()'s wait before the process is killed (default 30 s). */
  stopTimeoutMs?: number;
  /** Receives the engine's standard error as it arrives. */
  onStderr?: (text: string) => void;
  /**
   * Listeners attached before the engine is spawned, so that they hear everything from its
   * first line on ("processReady" included, which start() has consumed by the time it
   * resolves). The same as calling on() for each.
   */
  listeners?: Partial<Listeners>;
}

/** A line on standard output that is not valid protocol, or a response nobody asked for. */
export interface ProtocolError {
  line: string;
  reason: string;
}

/** Listener signatures: the engine's events by name, plus the client's own. */
export type Listeners = { [E in EventName]: (data: Events[E]) => void } & {
  /** Every engine event, by name, including names this client does not know. */
  event: (name: string, data: Json) => void;
  /** Every line of standard output as read, before it is handled (protocol or not). */
  line: (text: string) => void;
  protocolError: (error: ProtocolError) => void;
  exit: (status: ExitStatus) => void;
};
export type ListenerName = keyof Listeners;

/** Commands without required arguments may leave them out. */
type ArgsParameter<N extends CommandName> = NoArgs extends CommandArgs<N>
  ? [args?: CommandArgs<N>]
  : [args: CommandArgs<N>];

interface Pending {
  id: number;
  name: string;
  line: string;
  resolve: (result: Json) => void;
  reject: (error: Error) => void;
  timer?: NodeJS.Timeout;
  sent: boolean;
  abandoned: boolean; // timed out after sending: the answer is still awaited to free its place
}

const kStderrKeep = 64 * 1024;

function modeFlag(mode: EngineOptions['mode']): string {
  return mode.startsWith('--') ? mode : `--${mode}`;
}

export class Engine {
  /** Every protocol error seen so far, in order (also emitted as 'protocolError'). */
  readonly protocolErrors: ProtocolError[] = [];
  /** Resolves with "mediaReady"'s data once the composed stream is ready. */
  readonly mediaReady: Promise<Events['mediaReady']>;
  /** Resolves with the exit status once the process has ended and its pipes are closed. */
  readonly exited: Promise<ExitStatus>;

  private readonly child: ChildProcessWithoutNullStreams;
  private readonly emitter = new EventEmitter();
  private readonly options: Required<Omit<EngineOptions, 'env' | 'cwd' | 'onStderr' | 'binary' | 'listeners'>>;
  private readonly pending = new Map<number, Pending>();
  private readonly waiting: Pending[] = [];
  private nextId = 1;
  private inFlight = 0;
  private stderrText = '';
  private exitStatus: ExitStatus | null = null;
  private channelError: EngineExitError | null = null;
  private inputEnded = false;
  private ready = false;
  private spawnError: Error | null = null;

  private constructor(options: EngineOptions) {
    this.options = {
      mode: options.mode,
      launchDocument: options.launchDocument,
      startTimeoutMs: options.startTimeoutMs ?? 60000,
      commandTimeoutMs: options.commandTimeoutMs ?? 60000,
      maxInFlight: Math.min(Math.max(1, options.maxInFlight ?? limits.commandQueue), limits.commandQueue),
      maxQueued: Math.max(0, options.maxQueued ?? 1024),
      stderrTailLines: options.stderrTailLines ?? 20,
      stopTimeoutMs: options.stopTimeoutMs ?? 30000,
    };
    this.emitter.setMaxListeners(0);
    for (const [name, listener] of Object.entries(options.listeners ?? {})) {
      if (listener) this.emitter.on(name, listener as (...args: unknown[]) => void);
    }
    const binary = options.binary ?? process.env.ZELTRANE_BIN ?? 'zeltrane';
    this.child = spawn(binary, [modeFlag(options.mode), options.launchDocument], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: options.env ?? process.env,
      cwd: options.cwd,
    });
    // A write to a closed pipe shows up as the end of the channel, handled below.
    this.child.stdin.on('error', () => {});
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text: string) => {
      this.stderrText = (this.stderrText + text).slice(-kStderrKeep);
      options.onStderr?.(text);
    });
    const lines = readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    lines.on('line', (line) => this.onLine(line));
    this.child.stdout.on('end', () => this.onOutputEnded());

    this.exited = new Promise((resolve) => {
      let status: ExitStatus | null = null;
      this.child.on('exit', (code, signal) => {
        status = { code, signal };
        this.exitStatus = status;
      });
      // 'close' comes after the last line of standard output has been read.
      this.child.on('close', (code, signal) => {
        const final = status ?? { code, signal };
        this.exitStatus = final;
        this.failAll(final);
        this.emitter.emit('exit', final);
        resolve(final);
      });
      this.child.on('error', (error) => {
        // Spawning failed: no 'exit' follows, but 'close' does.
        this.spawnError = error;
        this.stderrText += `${error.message}\n`;
      });
    });
    this.mediaReady = new Promise((resolve, reject) => {
      this.emitter.once('mediaReady', resolve);
      this.exited.then((exit) =>
        reject(new EngineExitError('"mediaReady"', exit, this.stderrTail())),
      );
    });
    this.mediaReady.catch(() => {});
  }

  /** Spawns the engine and resolves once it has announced "processReady". */
  static async start(options: EngineOptions): Promise<Engine> {
    const engine = new Engine(options);
    await engine.awaitProcessReady();
    return engine;
  }

  /** The engine's process id. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /** The exit status once the process has ended, else null. */
  get exitCode(): ExitStatus | null {
    return this.exitStatus;
  }

  /** The last lines of the engine's standard error. */
  stderrTail(lines = this.options.stderrTailLines): string {
    return this.stderrText.trimEnd().split('\n').slice(-lines).join('\n');
  }

  /**
   * Sends a command and resolves with its result. A failure response rejects with a
   * CommandError carrying the engine's text; the end of the engine rejects with an
   * EngineExitError. Commands beyond the engine's queue wait here, in order, up to
   * maxQueued of them (beyond that: CommandQueueFullError); commandTimeoutMs counts from this
   * call, waiting included.
   */
  command<N extends CommandName>(name: N, ...args: ArgsParameter<N>): Promise<CommandResult<N>> {
    return this.send(name, (args[0] ?? {}) as Json) as Promise<CommandResult<N>>;
  }

  /** A command by any name with any arguments, for names this client does not know yet. */
  rawCommand(name: string, args: Json): Promise<Json> {
    return this.send(name, args);
  }

  on<E extends ListenerName>(event: E, listener: Listeners[E]): this {
    this.emitter.on(event, listener as (...args: unknown[]) => void);
    return this;
  }

  once<E extends ListenerName>(event: E, listener: Listeners[E]): this {
    this.emitter.once(event, listener as (...args: unknown[]) => void);
    return this;
  }

  off<E extends ListenerName>(event: E, listener: Listeners[E]): this {
    this.emitter.off(event, listener as (...args: unknown[]) => void);
    return this;
  }

  /**
   * Resolves with the data of the next event of this name that passes the predicate;
   * rejects when the engine ends or the time runs out.
   */
  waitFor<E extends EventName>(
    name: E,
    predicate: (data: Events[E]) => boolean = () => true,
    timeoutMs = 30000,
  ): Promise<Events[E]> {
    return new Promise((resolve, reject) => {
      if (this.channelError || this.exitStatus) {
        reject(this.channelError ?? new EngineExitError(`"${name}"`, this.exitStatus, this.stderrTail()));
        return;
      }
      const finish = () => {
        clearTimeout(timer);
        this.emitter.off(name, onEvent);
        this.emitter.off('exit', onExit);
        this.emitter.off('channelClosed', onExit);
      };
      const onEvent = (data: Events[E]) => {
        if (!predicate(data)) return;
        finish();
        resolve(data);
      };
      const onExit = () => {
        finish();
        reject(this.channelError ?? new EngineExitError(`"${name}"`, this.exitStatus, this.stderrTail()));
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`no "${name}" event within ${timeoutMs} ms`));
      }, timeoutMs);
      this.emitter.on(name, onEvent);
      this.emitter.on('exit', onExit);
      this.emitter.on('channelClosed', onExit);
    });
  }

  /**
   * Ends the engine cleanly: closes its control input (it finishes the commands it has read
   * and stops), waits for it to exit and resolves with its exit status. Commands that were
   * still waiting for a place in the engine's queue are rejected. After stopTimeoutMs the
   * process is killed.
   */
  async stop(): Promise<ExitStatus> {
    if (this.exitStatus && this.child.exitCode !== null) return this.exited;
    this.endInput('the engine is stopping');
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<'late'>((resolve) => {
      timer = setTimeout(() => resolve('late'), this.options.stopTimeoutMs);
    });
    const outcome = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (outcome === 'late') this.child.kill('SIGKILL');
    return this.exited;
  }

  /** Kills the engine at once (for a host that gives up on it); resolves with its status. */
  kill(signal: NodeJS.Signals = 'SIGKILL'): Promise<ExitStatus> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }

  // ---- internals ---------------------------------------------------------------------------

  private async awaitProcessReady(): Promise<void> {
    let timer: NodeJS.Timeout | undefined;
    try {
      const data = await new Promise<Events['processReady']>((resolve, reject) => {
        this.emitter.once('processReady', resolve);
        this.exited.then((status) =>
          reject(
            new EngineStartError(
              this.spawnError
                ? `engine could not be started: ${this.spawnError.message}`
                : `engine ${describeExit(status)} before "processReady"`,
              status,
              this.stderrTail(),
            ),
          ),
        );
        timer = setTimeout(
          () => reject(new EngineStartError(`no "processReady" within ${this.options.startTimeoutMs} ms`, null, this.stderrTail())),
          this.options.startTimeoutMs,
        );
      });
      if (data.protocolVersion !== 1) {
        throw new EngineStartError(`engine speaks protocol version ${data.protocolVersion}, this client 1`, null, '');
      }
      this.ready = true;
    } catch (error) {
      this.kill();
      await this.exited;
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  private send(name: string, args: Json): Promise<Json> {
    return new Promise((resolve, reject) => {
      const refusal = this.refusal();
      if (refusal) return reject(new CommandNotSentError(name, refusal));
      const id = this.nextId++;
      const line = `${JSON.stringify({ id, command: name, args })}\n`;
      if (Buffer.byteLength(line) > limits.commandLineBytes) {
        return reject(new CommandNotSentError(name, `its line exceeds ${limits.commandLineBytes} bytes`));
      }
      const entry: Pending = { id, name, line, resolve, reject, sent: false, abandoned: false };
      const mustWait = this.inFlight >= this.options.maxInFlight || this.waiting.length > 0;
      if (mustWait && this.waiting.length >= this.options.maxQueued) {
        return reject(new CommandQueueFullError(name, this.options.maxQueued));
      }
      if (this.options.commandTimeoutMs > 0) {
        entry.timer = setTimeout(() => this.timedOut(entry), this.options.commandTimeoutMs);
      }
      this.waiting.push(entry);
      this.pump();
    });
  }

  private refusal(): string | null {
    if (!this.ready) return 'the engine has not announced "processReady"';
    if (this.channelError) return this.channelError.message;
    if (this.exitStatus) return `the engine ${describeExit(this.exitStatus)}`;
    if (this.inputEnded) return 'the engine is stopping';
    return null;
  }

  private pump(): void {
    while (this.inFlight < this.options.maxInFlight && this.waiting.length > 0) {
      const entry = this.waiting.shift()!;
      this.inFlight += 1;
      entry.sent = true;
      this.pending.set(entry.id, entry);
      this.child.stdin.write(entry.line);
    }
  }

  // A command out of time: one still waiting leaves the queue unsent; one in flight keeps its
  // place until the engine answers it, since the engine's queue holds it either way.
  private timedOut(entry: Pending): void {
    if (!entry.sent) {
      const index = this.waiting.indexOf(entry);
      if (index >= 0) this.waiting.splice(index, 1);
    }
    entry.abandoned = true;
    entry.reject(new CommandTimeoutError(entry.name, entry.id, this.options.commandTimeoutMs, entry.sent));
  }

  private onLine(line: string): void {
    this.emitter.emit('line', line);
    const message = parseLine(line);
    if ('invalid' in message) return this.protocolError(line, message.invalid);
    if (message.type === 'event') {
      this.emitter.emit('event', message.event, message.data);
      this.emitter.emit(message.event, message.data);
      return;
    }
    const entry = this.pending.get(message.id);
    if (!entry) return this.protocolError(line, `response to id ${message.id}, which is not in flight`);
    this.pending.delete(message.id);
    clearTimeout(entry.timer);
    this.inFlight -= 1;
    if (!entry.abandoned) {
      if (message.success) entry.resolve(message.result);
      else entry.reject(new CommandError(entry.name, entry.id, message.error));
    }
    this.pump();
  }

  private protocolError(line: string, reason: string): void {
    const error = { line, reason };
    this.protocolErrors.push(error);
    if (this.emitter.listenerCount('protocolError') > 0) this.emitter.emit('protocolError', error);
    else process.emitWarning(`zeltrane protocol error: ${reason}: ${line.slice(0, 200)}`, 'ZeltraneProtocolWarning');
  }

  // Standard output ended: nothing more can be answered. An exit usually follows at once and
  // says more; a process still running a second later has closed its output by itself.
  private onOutputEnded(): void {
    const check = setTimeout(() => this.outputClosedWhileRunning(), 1000);
    this.exited.then(() => clearTimeout(check));
  }

  private outputClosedWhileRunning(): void {
    if (this.exitStatus || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.channelError = new EngineExitError(
      'answering (it closed its standard output)',
      null,
      this.stderrTail(),
      `(pid ${this.child.pid}) closed its standard output while running`,
    );
    this.rejectEverything(() => this.channelError!);
    this.emitter.emit('channelClosed');
    this.endInput('the engine closed its standard output');
  }

  private failAll(status: ExitStatus): void {
    this.rejectEverything(
      (entry) => new EngineExitError(`answering ${entry.name} (id ${entry.id})`, status, this.stderrTail()),
    );
  }

  private rejectEverything(error: (entry: Pending) => Error): void {
    for (const entry of [...this.pending.values(), ...this.waiting.splice(0)]) {
      clearTimeout(entry.timer);
      if (!entry.abandoned) entry.reject(error(entry));
    }
    this.pending.clear();
    this.inFlight = 0;
  }

  private endInput(reason: string): void {
    if (this.inputEnded) return;
    this.inputEnded = true;
    for (const entry of this.waiting.splice(0)) {
      clearTimeout(entry.timer);
      entry.reject(new CommandNotSentError(entry.name, reason));
    }
    this.child.stdin.end();
  }
}

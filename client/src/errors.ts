// Errors of the client: each carries what a host needs to tell the operator what happened
// (the engine's own text, its exit status, the end of its standard error).

/** How the engine process ended: an exit code, or the signal that ended it. */
export interface ExitStatus {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export function describeExit(status: ExitStatus | null): string {
  if (!status) return 'is still running';
  if (status.signal) return `was ended by signal ${status.signal}`;
  return `exited with code ${status.code}`;
}

function withTail(text: string, stderrTail: string): string {
  return stderrTail ? `${text}\n--- engine stderr (tail) ---\n${stderrTail}` : text;
}

/** The engine answered a command with a failure response; `engineMessage` is its text. */
export class CommandError extends Error {
  override name = 'CommandError';
  constructor(
    readonly command: string,
    readonly id: number,
    readonly engineMessage: string,
  ) {
    super(`engine refused ${command} (id ${id}): ${engineMessage}`);
  }
}

/**
 * The engine's channel ended before a command was answered: the process exited or was
 * killed, or it closed its standard output. `status` is null while the process still runs.
 */
export class EngineExitError extends Error {
  override name = 'EngineExitError';
  constructor(
    readonly what: string,
    readonly status: ExitStatus | null,
    readonly stderrTail: string,
    how?: string,
  ) {
    super(withTail(`engine ${how ?? describeExit(status)} before ${what}`, stderrTail));
  }
}

/** The engine did not start: it could not be spawned, or exited before "processReady". */
export class EngineStartError extends Error {
  override name = 'EngineStartError';
  constructor(
    message: string,
    readonly status: ExitStatus | null,
    readonly stderrTail: string,
  ) {
    super(withTail(message, stderrTail));
  }
}

/**
 * A command was not answered within its time, counted from the call. `sent` says whether it
 * reached the engine (which may still answer it later) or was still waiting in the client for
 * a place in the engine's queue (then it is dropped and never sent).
 */
export class CommandTimeoutError extends Error {
  override name = 'CommandTimeoutError';
  constructor(
    readonly command: string,
    readonly id: number,
    readonly timeoutMs: number,
    readonly sent: boolean = true,
  ) {
    super(
      sent
        ? `engine did not answer ${command} (id ${id}) within ${timeoutMs} ms`
        : `${command} (id ${id}) waited ${timeoutMs} ms for a place in the engine's command queue and was not sent`,
    );
  }
}

/** A command was refused by the client before it reached the engine. */
export class CommandNotSentError extends Error {
  override name = 'CommandNotSentError';
  constructor(
    readonly command: string,
    reason: string,
  ) {
    super(`${command} was not sent: ${reason}`);
  }
}

/**
 * The client's queue of commands waiting for a place in the engine's queue was full: the
 * command was refused at once and never sent. A host that meets this is sending faster than
 * the engine answers; `limit` is the bound it hit (EngineOptions.maxQueued).
 */
export class CommandQueueFullError extends CommandNotSentError {
  override name = 'CommandQueueFullError';
  constructor(
    command: string,
    readonly limit: number,
  ) {
    super(command, `${limit} commands are already waiting for a place in the engine's queue`);
  }
}

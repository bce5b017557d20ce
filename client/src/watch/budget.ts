// A token bucket: `capacity` actions at once, refilled at `perSecond`. The watch server keeps
// a few per socket (every frame, reconnects, controls) so that one page cannot make the
// engine create peers or run commands faster than a person would.
export class Budget {
  private tokens: number;
  private last: number;

  constructor(
    private readonly capacity: number,
    private readonly perSecond: number,
    private readonly now: () => number = Date.now,
  ) {
    this.tokens = capacity;
    this.last = now();
  }

  /** Takes one token if there is one. */
  take(): boolean {
    const now = this.now();
    this.tokens = Math.min(this.capacity, this.tokens + ((now - this.last) / 1000) * this.perSecond);
    this.last = now;
    if (this.tokens < 1) return false;
    this.tokens -= 1;
    return true;
  }

  /** Seconds until the next token. */
  get waitSeconds(): number {
    return Math.max(0, Math.ceil((1 - this.tokens) / this.perSecond));
  }
}

// Who may use the watch server: a request must carry the secret made at start (in the page's
// address, or in the cookie the first good request sets), name the server by the literal
// address it listens on (a name that a stranger's DNS points at 127.0.0.1 does not pass) and,
// when a browser says where it comes from, come from the page's own origin. Browsers apply no
// same-origin rule to WebSockets, so without these any web page the operator visits could
// watch, take snapshots and write on the overlay.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import type * as http from 'node:http';
import * as os from 'node:os';

/** A fresh secret: 32 random bytes, base64url (43 characters, safe in a query and a cookie). */
export function makeToken(): string {
  return randomBytes(32).toString('base64url');
}

export type Admission = { ok: true; setCookie: string | null } | { ok: false; status: number; reason: string };

// An address as it appears in a Host header and a URL: IPv6 in brackets.
const hostPart = (address: string) => (address.includes(':') ? `[${address}]` : address);
const digest = (text: string) => createHash('sha256').update(text).digest();

export class Door {
  private readonly hosts: Set<string>;
  private readonly cookieName: string;
  private readonly expected: Buffer;

  /**
   * address/port: what the server listens on. A wildcard address (0.0.0.0, ::) admits the
   * literal addresses of this machine's interfaces. extraNames: host names the operator allows
   * on purpose (with --allow-host), each at the same port.
   */
  constructor(
    private readonly token: string,
    address: string,
    port: number,
    extraNames: readonly string[] = [],
  ) {
    const literals = address === '0.0.0.0' || address === '::' ? interfaceAddresses() : [address];
    this.hosts = new Set([...literals, ...extraNames].map((name) => `${hostPart(name)}:${port}`.toLowerCase()));
    // Cookies do not tell ports apart: each server's cookie has a name of its own.
    this.cookieName = `zeltrane-watch-${port}`;
    this.expected = digest(token);
  }

  /** The Host values this server answers to ("127.0.0.1:8080", "[::1]:8080", ...). */
  get allowedHosts(): string[] {
    return [...this.hosts];
  }

  /** Checks one HTTP request or WebSocket upgrade. */
  admit(request: http.IncomingMessage): Admission {
    const host = (request.headers.host ?? '').toLowerCase();
    if (!this.hosts.has(host)) return { ok: false, status: 403, reason: `host ${JSON.stringify(host)} is not this server's address` };
    const origin = request.headers.origin;
    if (origin !== undefined && origin.toLowerCase() !== `http://${host}`) {
      return { ok: false, status: 403, reason: `origin ${JSON.stringify(origin)} is not the page's own` };
    }
    const query = new URL(request.url ?? '/', 'http://page').searchParams.get('token');
    if (query !== null) {
      if (!this.matches(query)) return { ok: false, status: 403, reason: 'wrong secret' };
      // Later requests of the page (its script, its style sheet, a reload at "/") carry the
      // cookie instead; the browser sends it to no other site and no script can read it.
      return { ok: true, setCookie: `${this.cookieName}=${this.token}; HttpOnly; SameSite=Strict; Path=/` };
    }
    const cookie = this.cookieOf(request);
    if (cookie === null) return { ok: false, status: 403, reason: 'no secret: open the address zeltrane-watch printed' };
    if (!this.matches(cookie)) return { ok: false, status: 403, reason: 'wrong secret' };
    return { ok: true, setCookie: null };
  }

  // Compared as digests of equal length, so the time taken says nothing about the secret.
  private matches(candidate: string): boolean {
    return timingSafeEqual(digest(candidate), this.expected);
  }

  private cookieOf(request: http.IncomingMessage): string | null {
    for (const pair of (request.headers.cookie ?? '').split(';')) {
      const at = pair.indexOf('=');
      if (at > 0 && pair.slice(0, at).trim() === this.cookieName) return pair.slice(at + 1).trim();
    }
    return null;
  }
}

function interfaceAddresses(): string[] {
  const found: string[] = [];
  for (const list of Object.values(os.networkInterfaces())) {
    for (const entry of list ?? []) if (!entry.address.includes('%')) found.push(entry.address);
  }
  return found;
}

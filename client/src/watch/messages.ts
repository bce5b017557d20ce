// The one reader of what a watch page sends: every frame goes through readPageMessage before
// anything acts on it, for direct viewers and for Janus subscribers alike. A frame that is
// not an object of a known type with exactly the fields of that type, each of the right kind,
// is refused with the WebSocket close code and reason that the server closes the socket with.
import type { RawData } from 'ws';
import type { Tier } from '../protocol';

/** The largest frame a page sends: SDP answers are the biggest, a few KiB. */
export const kMaxMessageBytes = 64 * 1024;
/** Overlay text longer than this is refused (the page's field takes 200 characters). */
export const kMaxOverlayText = 512;

/** Everything a page may send. */
export type PageMessage =
  | { type: 'watch' } // start watching: a peer (or a Janus subscription) for this page
  | { type: 'reconnect' } // the same, with a new generation
  | { type: 'close' } // stop watching: the place is freed, the socket stays
  | { type: 'answer'; generation: number; sdp: string }
  | { type: 'ice'; generation: number; candidate: string; sdpMLineIndex: number; usernameFragment?: string | null }
  | { type: 'swap' }
  | { type: 'overlay'; text: string }
  | { type: 'snapshot' }
  | { type: 'tier'; tier: Tier };

export type Refusal = { code: number; reason: string };
export type Reading = { ok: true; message: PageMessage } | ({ ok: false } & Refusal);

// WebSocket close codes (RFC 6455, 7.4.1).
export const kCloseUnsupported = 1003; // a binary frame
export const kCloseInvalid = 1007; // not a message of this protocol
export const kClosePolicy = 1008; // a flood
export const kCloseTooBig = 1009;
export const kCloseBusy = 1013; // the server's own bound is reached

type Check = (value: unknown) => boolean;
const text =
  (max: number): Check =>
  (value) =>
    typeof value === 'string' && value.length <= max;
const count: Check = (value) => Number.isSafeInteger(value) && (value as number) >= 0;
const optional =
  (check: Check): Check =>
  (value) =>
    value === undefined || value === null || check(value);
const oneOf =
  (...values: string[]): Check =>
  (value) =>
    typeof value === 'string' && values.includes(value);

// Field name -> check, for each type; a field not listed is refused. Optional fields may be
// absent or null (a browser's candidate has a null usernameFragment at times).
const kTypes: Record<PageMessage['type'], Record<string, Check>> = {
  watch: {},
  reconnect: {},
  close: {},
  answer: { generation: count, sdp: text(kMaxMessageBytes) },
  ice: { generation: count, candidate: text(4096), sdpMLineIndex: count, usernameFragment: optional(text(256)) },
  swap: {},
  overlay: { text: text(kMaxOverlayText) },
  snapshot: {},
  tier: { tier: oneOf('high', 'mid', 'low') },
};
const kOptional = new Set(['ice.usernameFragment']);

const refuse = (code: number, reason: string): Reading => ({ ok: false, code, reason });

/** Reads one frame of a page. */
export function readPageMessage(raw: RawData, isBinary: boolean): Reading {
  if (isBinary) return refuse(kCloseUnsupported, 'binary frames are not part of this protocol');
  const bytes = Array.isArray(raw) ? raw.reduce((sum, part) => sum + part.length, 0) : raw.byteLength;
  if (bytes > kMaxMessageBytes) return refuse(kCloseTooBig, `a message of ${bytes} bytes is over ${kMaxMessageBytes}`);
  let value: unknown;
  try {
    value = JSON.parse(Array.isArray(raw) ? Buffer.concat(raw).toString() : Buffer.from(raw as ArrayBuffer).toString());
  } catch {
    return refuse(kCloseInvalid, 'not JSON');
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return refuse(kCloseInvalid, `expected an object, not ${describe(value)}`);
  }
  const { type, ...fields } = value as Record<string, unknown>;
  if (typeof type !== 'string' || !Object.hasOwn(kTypes, type)) {
    return refuse(kCloseInvalid, `unknown message type ${describe(type)}`);
  }
  const checks = kTypes[type as PageMessage['type']];
  for (const name of Object.keys(fields)) {
    if (!Object.hasOwn(checks, name)) return refuse(kCloseInvalid, `${type}: unknown field ${name.slice(0, 40)}`);
  }
  for (const [name, check] of Object.entries(checks)) {
    const present = Object.hasOwn(fields, name);
    if (!present && !kOptional.has(`${type}.${name}`)) return refuse(kCloseInvalid, `${type}: missing field ${name}`);
    if (present && !check(fields[name])) return refuse(kCloseInvalid, `${type}: ${name} is ${describe(fields[name])}`);
  }
  return { ok: true, message: value as PageMessage };
}

// A short, safe description of a value for a close reason (at most 123 bytes in all).
function describe(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return value.length > 40 ? `a string of ${value.length} characters` : JSON.stringify(value);
  if (typeof value === 'object') return 'an object';
  return `${typeof value} ${String(value).slice(0, 20)}`;
}

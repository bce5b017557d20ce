// Reading what a session description negotiated for transport-wide congestion feedback.
'use strict';

const kTwccUri = 'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01';

// The lines of the first media section of `kind` ("video", "audio"), or [] without one.
function section(sdp, kind) {
  const lines = sdp.split(/\r?\n/);
  const start = lines.findIndex((l) => l.startsWith(`m=${kind} `));
  if (start < 0) return [];
  const end = lines.findIndex((l, i) => i > start && l.startsWith('m='));
  return lines.slice(start, end < 0 ? lines.length : end);
}

// { id, payloads } of a media section: the id under which it carries the transport-wide
// sequence extension (null without it) and the payload types with transport-cc feedback.
function feedback(lines) {
  const extmap = lines.map((l) => l.match(/^a=extmap:(\d+)(?:\/\w+)? (\S+)/)).find((m) => m && m[2] === kTwccUri);
  const payloads = lines.map((l) => l.match(/^a=rtcp-fb:(\d+) transport-cc$/)).filter(Boolean).map((m) => Number(m[1]));
  return { id: extmap ? Number(extmap[1]) : null, payloads };
}

// The payload types a media section's m= line lists.
function payloadTypes(lines) {
  return lines.length ? lines[0].split(' ').slice(3).map(Number) : [];
}

module.exports = { section, feedback, payloadTypes, kTwccUri };

// A one-way bottleneck for viewer tests: a network namespace of the viewer's own, joined to the
// test's namespace (scripts/netns) by a veth pair, with a token bucket on the egress of the
// test side's end. Everything sent to the viewer (media, retransmissions, padding, the page)
// crosses the bucket; the viewer's feedback comes back unshaped, as on a real downlink.
//
//   test namespace  zl<n>a 10.99.<n>.1/24  ──tbf──▶  zl<n>b 10.99.<n>.2/24  viewer namespace
//
// The viewer namespace is named after the test's (ZELTRANE_NETNS-link<n>), so that
// scripts/netns deletes it too should this process die without its own cleanup.
'use strict';

const { execFileSync } = require('node:child_process');

let nextIndex = 1;
const live = new Set();

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// ip netns add and delete in the mount namespace of scripts/netns: the one this process runs
// in is private (ip netns exec), and a name bound only here would be invisible to the
// script's cleanup.
function ipNamespaces(...args) {
  const mounts = process.env.ZELTRANE_NETNS_MOUNTS;
  if (!mounts) return ip(...args);
  execFileSync('nsenter', [`--mount=${mounts}`, 'ip', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The last resort on the way out: a process that ends without closing its links still
// deletes their namespaces (closing them twice is harmless). A termination signal (the test
// runner's timeout) ends the process the same way; scripts/netns catches what a kill leaves.
const closeAll = () => {
  for (const link of live) link.closeSync();
};
process.on('exit', closeAll);
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(signal, () => {
    closeAll();
    process.exit(128 + (signal === 'SIGHUP' ? 1 : signal === 'SIGINT' ? 2 : 15));
  });
}

class OneWayLink {
  // rate: a tc rate ("2mbit") or null for an open link.
  constructor(rate) {
    const parent = process.env.ZELTRANE_NETNS;
    if (!parent) throw new Error('one-way links are made only inside the test namespace (scripts/netns)');
    const index = nextIndex++;
    if (index > 200) throw new Error('too many one-way links in one process');
    this.namespace = `${parent}-link${index}`;
    this.device = `zl${index}a`; // the shaped end, in the test namespace
    const peer = `zl${index}b`;
    this.localAddress = `10.99.${index}.1`;
    this.viewerAddress = `10.99.${index}.2`;
    this.rate = null;
    ipNamespaces('netns', 'add', this.namespace);
    live.add(this);
    try {
      ip('-n', this.namespace, 'link', 'set', 'lo', 'up');
      ip('link', 'add', this.device, 'type', 'veth', 'peer', 'name', peer, 'netns', this.namespace);
      ip('addr', 'add', `${this.localAddress}/24`, 'dev', this.device);
      ip('link', 'set', this.device, 'up');
      ip('-n', this.namespace, 'addr', 'add', `${this.viewerAddress}/24`, 'dev', peer);
      ip('-n', this.namespace, 'link', 'set', peer, 'up');
      // Chromium without a camera permission gathers candidates on the default route's
      // interface only.
      ip('-n', this.namespace, 'route', 'add', 'default', 'via', this.localAddress);
      this.shape(rate);
    } catch (error) {
      this.closeSync();
      throw error;
    }
  }

  // Sets the bucket's rate (tc syntax, "1mbit"), or opens the link with null. The burst and
  // the queue's latency bound are those of the two-way recipe on lo.
  shape(rate) {
    if (rate === null) {
      try {
        execFileSync('tc', ['qdisc', 'del', 'dev', this.device, 'root'], { stdio: 'ignore' });
      } catch {
        // No bucket in place.
      }
    } else {
      execFileSync('tc', ['qdisc', 'replace', 'dev', this.device, 'root', 'tbf', 'rate', rate,
        'burst', '32kbit', 'latency', '200ms'], { stdio: ['ignore', 'ignore', 'pipe'] });
    }
    this.rate = rate;
  }

  // Bytes and packets the bucket has passed and dropped so far, or null without a bucket.
  counters() {
    const text = execFileSync('tc', ['-s', 'qdisc', 'show', 'dev', this.device], { encoding: 'utf8' });
    if (!/qdisc tbf/.test(text)) return null;
    const m = text.match(/Sent (\d+) bytes (\d+) pkt \(dropped (\d+)/);
    return m ? { bytes: Number(m[1]), sent: Number(m[2]), dropped: Number(m[3]) } : null;
  }

  // Deleting the namespace ends the veth pair with it. Whatever still runs inside (a browser
  // that did not close) is ended first, or the namespace would outlive its name.
  closeSync() {
    if (!live.has(this)) return;
    live.delete(this);
    try {
      const pids = execFileSync('ip', ['netns', 'pids', this.namespace], { encoding: 'utf8' })
        .split(/\s+/)
        .filter(Boolean)
        .map(Number);
      for (const pid of pids) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Already gone.
        }
      }
    } catch {
      // The namespace is gone already.
    }
    try {
      ipNamespaces('netns', 'delete', this.namespace);
    } catch {
      // Never made, or deleted already.
    }
  }

  async close() {
    this.closeSync();
  }
}

module.exports = { OneWayLink };

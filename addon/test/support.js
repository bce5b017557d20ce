// Shared pieces of the JavaScript tests: the addon, and the X helper client that reports the
// input it receives and paints the screen on request.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const buildDir = process.env.HANDREL_BUILD_DIR || path.join(__dirname, '..', 'build');
const handrel = require(path.join(__dirname, '..', 'index.js'));

class Helper {
  static async start() {
    const child = spawn(path.join(buildDir, 'xhelper'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const helper = new Helper(child);
    await helper.waitFor((e) => e.event === 'ready', 0);
    return helper;
  }

  constructor(child) {
    this.child = child;
    this.events = [];
    this.waiters = [];
    this.pings = 0;
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      this.events.push(JSON.parse(line));
      this.waiters = this.waiters.filter((w) => !w());
    });
    child.on('exit', (code) => {
      this.exited = code;
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  // Resolves with the first event from index `from` on that satisfies `predicate`.
  waitFor(predicate, from = this.events.length, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('X helper: no such event in time')), timeoutMs);
      const check = () => {
        const found = this.events.slice(from).find(predicate);
        if (found) {
          clearTimeout(timer);
          resolve(found);
          return true;
        }
        if (this.exited !== undefined) {
          clearTimeout(timer);
          reject(new Error(`X helper exited with ${this.exited}`));
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  // Waits until the helper has received everything the X server sent it so far.
  async sync() {
    const n = ++this.pings;
    const from = this.events.length;
    this.child.stdin.write(`ping ${n}\n`);
    await this.waitFor((e) => e.event === 'pong' && e.n === n, from);
  }

  // The events that `action` caused, of the given kind ("key", "button" or "motion").
  async collect(kind, action) {
    await this.sync();
    const from = this.events.length;
    action();
    await this.sync();
    return this.events.slice(from).filter((e) => e.event === kind);
  }

  async fill(colour, x, y, w, h) {
    const from = this.events.length;
    this.child.stdin.write(`fill ${colour} ${x} ${y} ${w} ${h}\n`);
    await this.waitFor((e) => e.event === 'filled', from);
  }

  stop() {
    this.child.stdin.end();
    this.child.kill();
  }
}

module.exports = { handrel, Helper };

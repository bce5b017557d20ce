// Shared pieces of the JavaScript tests: the addon, and the helper client that reports the
// input it receives and paints the screen on request: test/helper/xhelper.c on X, and
// test/helper/winhelper.c when the Windows module runs (under wine), whose events are put in
// the X helper's terms here wherever the two systems mean the same thing.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const win32 = process.platform === 'win32';
const buildDir = process.env.HANDREL_BUILD_DIR ||
  path.join(__dirname, '..', win32 ? 'build-win32' : 'build');
const handrel = require(path.join(__dirname, '..', 'index.js'));

// Names of the keys the tests press, by set-1 scan code (with 0x100 for the extended-key flag),
// as X names their key symbols.
const scanNames = new Map([
  [0x01, 'Escape'], [0x08, '7'], [0x0e, 'BackSpace'], [0x0f, 'Tab'], [0x1c, 'Return'],
  [0x1d, 'Control_L'], [0x11d, 'Control_R'], [0x1e, 'a'], [0x2a, 'Shift_L'], [0x2d, 'x'],
  [0x2e, 'c'], [0x30, 'b'], [0x36, 'Shift_R'], [0x38, 'Alt_L'], [0x138, 'Alt_R'],
  [0x39, 'space'], [0x3b, 'F1'], [0x58, 'F12'], [0x4e, 'KP_Add'], [0x52, 'KP_Insert'],
  [0x137, 'Print'], [0x147, 'Home'], [0x148, 'Up'], [0x14b, 'Left'], [0x151, 'Next'],
  [0x152, 'Insert'], [0x153, 'Delete'], [0x15b, 'Super_L'], [0x15d, 'Menu'],
]);
function scanName(scan, extended) {
  const code = (scan & 0x7f) | (extended ? 0x100 : 0);
  return scanNames.get(code) ?? `scan 0x${code.toString(16)}`;
}
const VK_PACKET = 0xe7;
const buttonNumbers = { left: 1, middle: 2, right: 3 };

// A Win32 helper event in the X helper's terms: keys get a key-symbol name from their scan
// code (Unicode keystrokes their character as text), buttons their X number. The Win32 facts
// stay on the event (vk, scan, extended) for the tests that check them.
function fromWin32(event) {
  if (event.event === 'key') {
    if (event.vk === VK_PACKET) {
      return { ...event, keysym: '', text: event.type === 'press' ? String.fromCharCode(event.scan) : '' };
    }
    return { ...event, keysym: scanName(event.scan, event.extended) };
  }
  if (event.event === 'button') return { ...event, button: buttonNumbers[event.button] };
  return event;
}

class Helper {
  // `env` adds to the environment, e.g. { DISPLAY } for a helper on another X display.
  static async start(env = {}) {
    const program = path.join(buildDir, win32 ? 'winhelper.exe' : 'xhelper');
    const child = spawn(program, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, ...env },
    });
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
      const event = JSON.parse(line);
      this.events.push(win32 ? fromWin32(event) : event);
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

  // The events that `action` caused, of the given kind or kinds ("key", "char", "button",
  // "wheel" or "motion").
  async collect(kind, action) {
    const kinds = [].concat(kind);
    await this.sync();
    const from = this.events.length;
    action();
    await this.sync();
    return this.events.slice(from).filter((e) => kinds.includes(e.event));
  }

  // The system's scan code for a virtual key on the current layout (Win32 helper only).
  async scanCode(vk) {
    const from = this.events.length;
    this.child.stdin.write(`scan ${vk}\n`);
    return (await this.waitFor((e) => e.event === 'scan' && e.vk === vk, from)).scan;
  }

  // The X server's key symbols of a key code (X helper only).
  async keysyms(keycode) {
    const from = this.events.length;
    this.child.stdin.write(`keysyms ${keycode}\n`);
    return (await this.waitFor((e) => e.event === 'keysyms' && e.keycode === keycode, from)).keysyms;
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

module.exports = { handrel, Helper, win32, scanName };

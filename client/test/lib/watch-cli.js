// zeltrane-watch as the watch tests run it: started on the bundled scene, its printed address
// (with the secret) awaited, stopped with SIGTERM (SIGKILL after 30 s); the signalling address
// of a page, Chromium's flags and a bounded poll.
'use strict';

const path = require('node:path');
const { spawn } = require('node:child_process');
const { binary, fixtures } = require('../helpers');

const kCli = path.resolve(__dirname, '..', '..', 'dist', 'watch', 'cli.js');
const kFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Host candidates as addresses: the engine's ICE agent cannot resolve mDNS names.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

async function poll(what, probe, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last.ok) return last.value;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last && last.value)?.slice(0, 2000)}`);
}

// Starts zeltrane-watch and resolves with {url, child, output} once it prints its address.
// extra: more arguments (for example --janus URL).
function startWatch(extra = []) {
  const child = spawn(process.execPath, [kCli, '--fixtures', fixtures(), '--binary', binary, ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (chunk) => (output += chunk));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`zeltrane-watch printed no address:\n${output}`)), 120000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /watch page: (http:\/\/\S+)/.exec(output);
      if (found) {
        clearTimeout(timer);
        resolve({ url: found[1], child, output: () => output });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`zeltrane-watch exited (${code}):\n${output}`));
    });
  });
}

// The WebSocket address a page of this printed address opens, secret included.
function signalUrl(url) {
  const parsed = new URL(url);
  return `ws://${parsed.host}/signal?token=${parsed.searchParams.get('token')}`;
}

async function stopWatch(watch) {
  if (watch.child.exitCode !== null || watch.child.signalCode !== null) return;
  watch.child.kill('SIGTERM');
  await new Promise((resolve) => {
    const timer = setTimeout(() => {
      watch.child.kill('SIGKILL');
      resolve();
    }, 30000);
    watch.child.on('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

module.exports = { kFlags, poll, signalUrl, startWatch, stopWatch };

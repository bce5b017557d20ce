// Naming and switching the X display the addon works on (Linux); on Windows both throw.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { handrel, Helper, win32 } = require('./support.js');

const main = process.env.DISPLAY;
const second = process.env.HANDREL_SECOND_DISPLAY; // an 800 x 600 server started by scripts/test
const xOnly = win32 && 'no X display on Windows';

test('on Windows the X display functions throw, whatever their arguments', { skip: !win32 && 'Windows only' }, () => {
  for (const args of [[], ['ignored'], [':0', 1]]) {
    assert.throws(() => handrel.getXDisplayName(...args),
      { message: 'getXDisplayName is only supported on Linux' });
    assert.throws(() => handrel.setXDisplayName(...args),
      { message: 'setXDisplayName is only supported on Linux' });
  }
});

test('getXDisplayName names the display in use and ignores arguments', { skip: xOnly }, () => {
  assert.equal(handrel.getXDisplayName(), main);
  assert.equal(handrel.getXDisplayName('ignored'), main);
});

test('setXDisplayName refuses a display it cannot open and keeps the current one', { skip: xOnly }, () => {
  assert.throws(() => handrel.setXDisplayName(':4711'), { message: 'Cannot open X display ":4711".' });
  assert.equal(handrel.getXDisplayName(), main);
  assert.deepEqual(handrel.getScreenSize(), { width: 1920, height: 1080 });
});

test('setXDisplayName moves every later call to the other display', { skip: xOnly || !second }, async () => {
  // A helper window on the second display sees the keys typed there.
  const helper = await Helper.start({ DISPLAY: second });
  let borrowed;
  try {
    assert.equal(handrel.setXDisplayName(second), 1);
    try {
      assert.equal(handrel.getXDisplayName(), second);
      assert.deepEqual(handrel.getScreenSize(), { width: 800, height: 600 });
      handrel.setMouseDelay(0);
      handrel.setKeyboardDelay(0);
      handrel.moveMouse(799, 599);
      assert.deepEqual(handrel.getMousePos(), { x: 799, y: 599 });
      const bitmap = handrel.captureScreen();
      assert.deepEqual([bitmap.width, bitmap.height], [800, 600]);
      // 'é' has no key on that layout: it borrows one of that display's spare key codes.
      const keys = await helper.collect('key', () => handrel.typeString('é'));
      const press = keys.find((e) => e.type === 'press');
      assert.ok(press, JSON.stringify(keys));
      assert.deepEqual([press.keysym, press.text], ['eacute', 'é']);
      borrowed = press.keycode;
      assert.deepEqual([...new Set(await helper.keysyms(borrowed))], ['eacute']);
    } finally {
      handrel.setXDisplayName(main);
    }
    // Switching away gave the key code back: it is spare again there.
    assert.deepEqual(await helper.keysyms(borrowed), []);
  } finally {
    helper.stop();
  }
  assert.deepEqual(handrel.getScreenSize(), { width: 1920, height: 1080 });
  handrel.moveMouse(1500, 1000);
  assert.deepEqual(handrel.getMousePos(), { x: 1500, y: 1000 });
});

// Starts an Xvfb of this test's own (640 x 480, with extra options); resolves with its process
// and display name.
function startOwnServer(...options) {
  const { spawn } = require('node:child_process');
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb',
      ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp', ...options],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ server, name: `:${text.trim()}` });
    });
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

test('the host keeps running when the X server goes away, and can switch back', { skip: xOnly }, async () => {
  const { server, name } = await startOwnServer();
  const gone = new Promise((resolve) => server.once('exit', resolve));
  try {
    handrel.setXDisplayName(name);
    handrel.setMouseDelay(0);
    assert.deepEqual(handrel.getScreenSize(), { width: 640, height: 480 });
    server.kill('SIGKILL');
    await gone;
    assert.throws(() => handrel.getMousePos(), { message: 'The pointer position could not be read.' });
    assert.throws(() => handrel.moveMouse(1, 1), { code: 'HANDREL_SEND_INPUT_FAILED' });
    assert.deepEqual(handrel.getScreenSize(), { width: 0, height: 0 });
  } finally {
    server.kill('SIGKILL');
    handrel.setXDisplayName(main);
  }
  assert.deepEqual(handrel.getScreenSize(), { width: 1920, height: 1080 });
  handrel.moveMouse(33, 44);
  assert.deepEqual(handrel.getMousePos(), { x: 33, y: 44 });
});

test('without MIT-SHM the screen is read with plain image requests', { skip: xOnly }, async () => {
  const { server, name } = await startOwnServer('-extension', 'MIT-SHM');
  try {
    handrel.setXDisplayName(name);
    const whole = handrel.captureScreen();
    assert.deepEqual([whole.width, whole.height, whole.image.length], [640, 480, 640 * 480 * 4]);
    const part = handrel.captureScreen(630, 470, 20, 20);
    assert.equal(part.image.length, 20 * 20 * 4);
    for (const [x, y] of [[0, 0], [639, 479], [320, 240]]) {
      assert.equal(handrel.getColor(whole, x, y), handrel.getPixelColor(x, y));
    }
    assert.equal(handrel.getColor(part, 15, 15), '000000'); // off the screen
  } finally {
    handrel.setXDisplayName(main);
    server.kill('SIGKILL');
  }
});

test('a display without XTEST refuses injected input with the injection error', { skip: xOnly }, async () => {
  const { server, name } = await startOwnServer('-extension', 'XTEST');
  const refused = { message: 'Native input injection failed', code: 'HANDREL_SEND_INPUT_FAILED' };
  try {
    handrel.setXDisplayName(name);
    handrel.setMouseDelay(0);
    handrel.setKeyboardDelay(0);
    assert.throws(() => handrel.moveMouse(10, 10), refused);
    assert.throws(() => handrel.mouseToggle('down'), refused);
    assert.throws(() => handrel.scrollMouse(1, 0), refused);
    assert.throws(() => handrel.keyTap('a'), refused);
    assert.throws(() => handrel.keyToggle('a', 'down'), refused);
    assert.throws(() => handrel.unicodeTap(0x41), refused);
    // These do not check the outcome.
    assert.equal(handrel.dragMouse(10, 10), 1);
    assert.equal(handrel.mouseClick(), 1);
    assert.equal(handrel.typeString('ab'), 1);
    assert.equal(handrel.moveMouseSmooth(300, 300), 1);
  } finally {
    handrel.setXDisplayName(main);
    server.kill('SIGKILL');
  }
});

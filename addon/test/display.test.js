// Naming and switching the X display the addon works on.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { handrel } = require('./support.js');

const main = process.env.DISPLAY;
const second = process.env.HANDREL_SECOND_DISPLAY; // an 800 x 600 server started by scripts/test

test('getXDisplayName names the display in use and ignores arguments', () => {
  assert.equal(handrel.getXDisplayName(), main);
  assert.equal(handrel.getXDisplayName('ignored'), main);
});

test('setXDisplayName refuses a display it cannot open and keeps the current one', () => {
  assert.throws(() => handrel.setXDisplayName(':4711'), { message: 'Cannot open X display ":4711".' });
  assert.equal(handrel.getXDisplayName(), main);
  assert.deepEqual(handrel.getScreenSize(), { width: 1920, height: 1080 });
});

test('setXDisplayName moves every later call to the other display', { skip: !second }, () => {
  assert.equal(handrel.setXDisplayName(second), 1);
  try {
    assert.equal(handrel.getXDisplayName(), second);
    assert.deepEqual(handrel.getScreenSize(), { width: 800, height: 600 });
    handrel.setMouseDelay(0);
    handrel.moveMouse(799, 599);
    assert.deepEqual(handrel.getMousePos(), { x: 799, y: 599 });
    const bitmap = handrel.captureScreen();
    assert.deepEqual([bitmap.width, bitmap.height], [800, 600]);
    handrel.typeString('é'); // borrows a key code there, given back on the next switch
  } finally {
    handrel.setXDisplayName(main);
  }
  assert.deepEqual(handrel.getScreenSize(), { width: 1920, height: 1080 });
  handrel.moveMouse(1500, 1000);
  assert.deepEqual(handrel.getMousePos(), { x: 1500, y: 1000 });
});

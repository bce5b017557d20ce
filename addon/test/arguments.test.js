// Every argument-count, conversion and validation error, and the order the checks run in.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { handrel, win32 } = require('./support.js');

const COUNT = 'Invalid number of arguments.';
const FLAG = 'Invalid key flag specified.';
const KEY_STATE = 'Invalid key state specified.';
const KEY = 'Invalid key code specified.';
const CHARACTER = 'Invalid character typed.';
const BUTTON = 'Invalid mouse button specified.';
const BUTTON_STATE = 'Invalid mouse button state specified.';
const NUMBER = 'A number was expected'; // the runtime's failed number conversion
const BOOLEAN = 'A boolean was expected'; // the runtime's failed boolean conversion

const h = handrel;
const cases = [
  // counts
  ['setMouseDelay()', () => h.setMouseDelay(), COUNT],
  ['setMouseDelay(1, 2)', () => h.setMouseDelay(1, 2), COUNT],
  ['setKeyboardDelay()', () => h.setKeyboardDelay(), COUNT],
  ['setKeyboardDelay(1, 2)', () => h.setKeyboardDelay(1, 2), COUNT],
  ['keyTap()', () => h.keyTap(), COUNT],
  ['keyTap(a, shift, 1)', () => h.keyTap('a', 'shift', 1), COUNT],
  ['keyToggle(a)', () => h.keyToggle('a'), COUNT],
  ['keyToggle(a, down, shift, 1)', () => h.keyToggle('a', 'down', 'shift', 1), COUNT],
  ['typeString()', () => h.typeString(), COUNT],
  ['typeStringDelayed()', () => h.typeStringDelayed(), COUNT],
  ['moveMouse(1)', () => h.moveMouse(1), COUNT],
  ['moveMouse(1, 2, 3)', () => h.moveMouse(1, 2, 3), COUNT],
  ['dragMouse(1)', () => h.dragMouse(1), COUNT],
  ['dragMouse(1, 2, left, 4)', () => h.dragMouse(1, 2, 'left', 4), COUNT],
  ['moveMouseSmooth(1)', () => h.moveMouseSmooth(1), COUNT],
  ['moveMouseSmooth(1, 2, 3, 4)', () => h.moveMouseSmooth(1, 2, 3, 4), COUNT],
  ['mouseClick(left, true, 1)', () => h.mouseClick('left', true, 1), COUNT],
  ['mouseToggle(down, left, 1)', () => h.mouseToggle('down', 'left', 1), COUNT],
  ['scrollMouse(1)', () => h.scrollMouse(1), COUNT],
  ['scrollMouse(1, 2, 3)', () => h.scrollMouse(1, 2, 3), COUNT],
  ['getPixelColor(1)', () => h.getPixelColor(1), COUNT],
  ['getPixelColor(1, 2, 3)', () => h.getPixelColor(1, 2, 3), COUNT],
  ...(win32 ? [] : [['setXDisplayName()', () => h.setXDisplayName(), COUNT]]),
  // number and boolean conversions
  ['moveMouse(a, 1)', () => h.moveMouse('a', 1), NUMBER],
  ['moveMouse(1, null)', () => h.moveMouse(1, null), NUMBER],
  ['dragMouse(1, {})', () => h.dragMouse(1, {}), NUMBER],
  ['moveMouseSmooth(1, 2, "3")', () => h.moveMouseSmooth(1, 2, '3'), NUMBER],
  ['scrollMouse(1, "2")', () => h.scrollMouse(1, '2'), NUMBER],
  ['setMouseDelay("10")', () => h.setMouseDelay('10'), NUMBER],
  ['setKeyboardDelay(true)', () => h.setKeyboardDelay(true), NUMBER],
  ['unicodeTap()', () => h.unicodeTap(), NUMBER],
  ['unicodeTap("x")', () => h.unicodeTap('x'), NUMBER],
  ['typeStringDelayed(abc)', () => h.typeStringDelayed('abc'), NUMBER],
  ['typeStringDelayed(abc, "600")', () => h.typeStringDelayed('abc', '600'), NUMBER],
  ['getPixelColor(1, 1n)', () => h.getPixelColor(1, 1n), NUMBER],
  ['captureScreen(0, 0, 1, "1")', () => h.captureScreen(0, 0, 1, '1'), NUMBER],
  ['getColor(bitmap, "0", 0)', () => h.getColor({}, '0', 0), NUMBER],
  ['getColor without width', () => h.getColor({ height: 1 }, 0, 0), NUMBER],
  ['mouseClick(left, 1)', () => h.mouseClick('left', 1), BOOLEAN],
  ['mouseClick(left, "true")', () => h.mouseClick('left', 'true'), BOOLEAN],
  // validation
  ['keyTap(a, [shift, 3])', () => h.keyTap('a', ['shift', 3]), FLAG],
  ['keyTap(a, meta)', () => h.keyTap('a', 'meta'), FLAG],
  ['keyTap(a, Shift)', () => h.keyTap('a', 'Shift'), FLAG],
  ['keyTap(a, undefined)', () => h.keyTap('a', undefined), FLAG],
  ['keyToggle(a, press)', () => h.keyToggle('a', 'press'), KEY_STATE],
  ['keyToggle(a, DOWN)', () => h.keyToggle('a', 'DOWN'), KEY_STATE],
  ['keyTap(audio_rewind)', () => h.keyTap('audio_rewind'), KEY],
  ['keyTap(lights_kbd_toggle)', () => h.keyTap('lights_kbd_toggle'), KEY],
  ['keyTap(Enter)', () => h.keyTap('Enter'), KEY],
  ['keyTap("")', () => h.keyTap(''), KEY],
  ['keyTap(ü)', () => h.keyTap('ü'), KEY],
  ['keyToggle(nokey, up)', () => h.keyToggle('nokey', 'up'), KEY],
  ['unicodeTap(0)', () => h.unicodeTap(0), CHARACTER],
  ['unicodeTap(0.5)', () => h.unicodeTap(0.5), CHARACTER],
  ['dragMouse(10, 10, back)', () => h.dragMouse(10, 10, 'back'), BUTTON],
  ['mouseClick(Left)', () => h.mouseClick('Left'), BUTTON],
  ['mouseToggle(down, back)', () => h.mouseToggle('down', 'back'), BUTTON],
  ['mouseToggle(press)', () => h.mouseToggle('press'), BUTTON_STATE],
  // checks in order: count, flags, state, key (keyboard); button before count (mouseClick);
  // state before count (mouseToggle)
  ['keyToggle(Enter, press, bad)', () => h.keyToggle('Enter', 'press', 'bad'), FLAG],
  ['keyToggle(Enter, press)', () => h.keyToggle('Enter', 'press'), KEY_STATE],
  ['keyTap(Enter, bad)', () => h.keyTap('Enter', 'bad'), FLAG],
  ['keyTap(Enter, bad, 1)', () => h.keyTap('Enter', 'bad', 1), COUNT],
  ['mouseClick(back, true, 1)', () => h.mouseClick('back', true, 1), BUTTON],
  ['mouseToggle(press, left, 1)', () => h.mouseToggle('press', 'left', 1), BUTTON_STATE],
  ['getPixelColor(a)', () => h.getPixelColor('a'), COUNT],
];

for (const [name, call, message] of cases) {
  test(`${name} throws "${message}"`, () => {
    let result = 'not called';
    assert.throws(() => { result = call(); }, (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.message, message);
      return true;
    });
    assert.equal(result, 'not called');
  });
}

test('a failed setMouseDelay keeps the delay it had', () => {
  h.setMouseDelay(120);
  assert.throws(() => h.setMouseDelay(), { message: COUNT });
  assert.throws(() => h.setMouseDelay('x'), { message: NUMBER });
  const start = process.hrtime.bigint();
  h.moveMouse(20, 20);
  assert.ok(process.hrtime.bigint() - start >= 120_000_000n);
  h.setMouseDelay(0);
});

test('string arguments take the string form of other values', () => {
  h.setKeyboardDelay(0);
  assert.equal(h.keyTap(5), 1); // "5"
  assert.equal(h.keyToggle('a', { toString: () => 'up' }), 1);
  assert.equal(h.keyTap('a', { toString: () => 'shift' }), 1);
  assert.equal(h.mouseToggle({ toString: () => 'up' }, 'left'), 1);
});

test('the module exports its 21 functions in order', () => {
  assert.deepEqual(Object.keys(h), [
    'dragMouse', 'updateScreenMetrics', 'moveMouse', 'moveMouseSmooth', 'getMousePos',
    'mouseClick', 'mouseToggle', 'scrollMouse', 'setMouseDelay', 'keyTap', 'keyToggle',
    'unicodeTap', 'typeString', 'typeStringDelayed', 'setKeyboardDelay', 'getPixelColor',
    'getScreenSize', 'captureScreen', 'getColor', 'getXDisplayName', 'setXDisplayName',
  ]);
  for (const f of Object.values(h)) assert.equal(typeof f, 'function');
});

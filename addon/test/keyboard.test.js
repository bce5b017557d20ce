// Key taps and toggles with modifiers, Unicode typing and the keyboard delays, watched through
// the helper window. Under wine, keystrokes given only as scan codes reach the system's
// keyboard hook with their scan codes but no virtual key, so they type no characters: there
// the tests check the scan codes, the extended-key flag and the release bit that the hook
// sees, and check typed text where Unicode keystrokes land (the window's WM_CHAR).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { handrel, Helper, win32, scanName } = require('./support.js');

const ShiftMask = 1;
const ControlMask = 4;
const Mod1Mask = 8; // Alt
const Mod4Mask = 64; // Windows key

let helper;
before(async () => {
  helper = await Helper.start();
  handrel.setKeyboardDelay(0);
  handrel.moveMouse(960, 540);
});
after(() => helper.stop());

const keys = (call) => helper.collect('key', call);
const strokes = (events) => events.map((e) => `${e.type === 'press' ? '+' : '-'}${e.keysym}`);

const tapCases = [
  { args: ['a'], strokes: ['+a', '-a'], text: 'a', state: 0 },
  { args: ['A'], strokes: ['+a', '-a'], text: 'a', state: 0 },
  { args: ['7'], strokes: ['+7', '-7'], text: '7', state: 0 },
  { args: ['a', 'shift'], strokes: ['+Shift_L', '+a', '-a', '-Shift_L'], text: 'A', state: ShiftMask },
  { args: ['a', 'right_shift'], strokes: ['+Shift_L', '+a', '-a', '-Shift_L'], text: 'A', state: ShiftMask },
  { args: ['a', ['shift']], strokes: ['+Shift_L', '+a', '-a', '-Shift_L'], text: 'A', state: ShiftMask },
  { args: ['a', 'none'], strokes: ['+a', '-a'], text: 'a', state: 0 },
  { args: ['a', []], strokes: ['+a', '-a'], text: 'a', state: 0 },
  { args: ['enter', ['control', 'alt']],
    strokes: ['+Alt_L', '+Control_L', '+Return', '-Return', '-Alt_L', '-Control_L'],
    state: ControlMask | Mod1Mask },
  { args: ['x', ['shift', 'control', 'command', 'alt']],
    strokes: ['+Super_L', '+Alt_L', '+Control_L', '+Shift_L', '+x', '-x', '-Super_L', '-Alt_L',
      '-Control_L', '-Shift_L'],
    state: ShiftMask | ControlMask | Mod1Mask | Mod4Mask },
  { args: ['tab'], strokes: ['+Tab', '-Tab'] },
  { args: ['escape'], strokes: ['+Escape', '-Escape'] },
  { args: ['backspace'], strokes: ['+BackSpace', '-BackSpace'] },
  { args: ['space'], strokes: ['+space', '-space'], text: ' ' },
  { args: ['up'], strokes: ['+Up', '-Up'] },
  { args: ['left'], strokes: ['+Left', '-Left'] },
  { args: ['home'], strokes: ['+Home', '-Home'] },
  { args: ['pagedown'], strokes: ['+Next', '-Next'] },
  { args: ['delete'], strokes: ['+Delete', '-Delete'] },
  { args: ['insert'], strokes: ['+Insert', '-Insert'] },
  { args: ['f1'], strokes: ['+F1', '-F1'] },
  { args: ['f12'], strokes: ['+F12', '-F12'] },
  { args: ['right_control'], strokes: ['+Control_R', '-Control_R'] },
  { args: ['left_control'], strokes: ['+Control_L', '-Control_L'] },
  { args: ['command'], strokes: ['+Super_L', '-Super_L'] },
  { args: ['printscreen'], strokes: ['+Print', '-Print'] },
  { args: ['menu'], strokes: ['+Menu', '-Menu'] },
  // The keypad's scan codes come from the layout: on Windows the system's translation of the
  // virtual key (wine takes its table from the X key map, where the keypad has no digits).
  { args: ['numpad_0'], strokes: ['+KP_Insert', '-KP_Insert'], vk: 0x60 },
  { args: ['numpad_+'], strokes: ['+KP_Add', '-KP_Add'], vk: 0x6b },
];

// The strokes a table key's scan code makes on Windows: the system's translation of its
// virtual key (an extended key's flag is not part of it).
async function win32Strokes(vk) {
  const name = scanName(await helper.scanCode(vk), false);
  return [`+${name}`, `-${name}`];
}

for (const c of tapCases) {
  test(`keyTap(${JSON.stringify(c.args).slice(1, -1)})`, async () => {
    let result;
    const events = await keys(() => { result = handrel.keyTap(...c.args); });
    assert.equal(result, 1);
    const expected = win32 && c.vk !== undefined ? await win32Strokes(c.vk) : c.strokes;
    assert.deepEqual(strokes(events), expected);
    if (win32) {
      // Injected keystrokes, each release marked by bit 0x80 of its scan code.
      for (const e of events) assert.deepEqual([e.injected, e.scan >= 0x80], [true, e.type === 'release']);
      return;
    }
    const main = events.find((e) => e.type === 'press' && e.keysym === c.strokes.find((s) => !/^\+(Shift|Control|Alt|Super)_L$/.test(s))?.slice(1));
    if (c.text !== undefined) assert.equal(main.text, c.text);
    if (c.state !== undefined) assert.equal(main.state, c.state);
  });
}

test('keyToggle presses and releases a key with its modifiers, leaving nothing held', async () => {
  let events = await keys(() => handrel.keyToggle('shift', 'down'));
  assert.deepEqual(strokes(events), ['+Shift_L']);
  events = await keys(() => handrel.keyToggle('b', 'down'));
  assert.deepEqual(strokes(events), ['+b']);
  if (!win32) assert.deepEqual([events[0].state, events[0].text], [ShiftMask, 'B']);
  events = await keys(() => handrel.keyToggle('b', 'up'));
  assert.deepEqual(strokes(events), ['-b']);
  events = await keys(() => handrel.keyToggle('shift', 'up'));
  assert.deepEqual(strokes(events), ['-Shift_L']);
  events = await keys(() => handrel.keyTap('c'));
  assert.deepEqual(strokes(events), ['+c', '-c']);
  if (!win32) assert.deepEqual([events[0].state, events[0].text], [0, 'c']);

  events = await keys(() => handrel.keyToggle('delete', 'down', ['control', 'alt']));
  assert.deepEqual(strokes(events), ['+Alt_L', '+Control_L', '+Delete']);
  events = await keys(() => handrel.keyToggle('delete', 'up', ['control', 'alt']));
  assert.deepEqual(strokes(events), ['-Delete', '-Alt_L', '-Control_L']);
});

const typingCases = [
  { name: 'ASCII', text: 'Hello, World! 123 ~{}', call: (t) => handrel.typeString(t) },
  { name: 'Latin-1 and the euro sign', text: 'Grüße €', call: (t) => handrel.typeString(t) },
  { name: 'other BMP scripts', text: 'Ωπ Ж ক 中文', call: (t) => handrel.typeString(t) },
  { name: 'delayed with no pause', text: 'ça va', call: (t) => handrel.typeStringDelayed(t, 0) },
  { name: 'delayed at a rate that truncates to no pause', text: 'x€y',
    call: (t) => handrel.typeStringDelayed(t, -1) },
  { name: 'beyond the Basic Multilingual Plane', text: 'a😀b', call: (t) => handrel.typeString(t) },
];

for (const c of typingCases) {
  test(`typing ${c.name} delivers the characters`, async () => {
    let result;
    const events = await helper.collect(['key', 'char'], () => { result = c.call(c.text); });
    assert.equal(result, 1);
    const strokes = events.filter((e) => e.event === 'key');
    assert.equal(strokes.filter((e) => e.type === 'press').map((e) => e.text).join(''), c.text);
    // Windows keystrokes carry UTF-16 units: a character beyond the BMP is a surrogate pair.
    const units = win32 ? c.text.length : [...c.text].length;
    assert.equal(strokes.filter((e) => e.type === 'release').length, units);
    if (win32) {
      // What the focused window received.
      const received = events.filter((e) => e.event === 'char').map((e) => e.code);
      assert.equal(String.fromCharCode(...received), c.text);
    }
  });
}

test('typing the empty string sends nothing', async () => {
  let result;
  const events = await keys(() => { result = handrel.typeString(''); });
  assert.equal(result, 1);
  assert.deepEqual(events, []);
});

test('typeString converts a non-string to its string form', async () => {
  const events = await keys(() => handrel.typeString(12.5));
  assert.equal(events.filter((e) => e.type === 'press').map((e) => e.text).join(''), '12.5');
});

test('unicodeTap types one character, truncated to 16 bits', async () => {
  let events = await keys(() => handrel.unicodeTap(0x20ac));
  assert.deepEqual(events.map((e) => [e.type, e.text]), [['press', '€'], ['release', '']]);
  events = await keys(() => handrel.unicodeTap(0x41));
  assert.equal(events[0].text, 'A');
  events = await keys(() => handrel.unicodeTap(0x1f600));
  assert.equal(events[0].text, '\uf600');
});

test('typeStringDelayed pauses after each character', () => {
  const start = process.hrtime.bigint();
  handrel.typeStringDelayed('abc', 600);
  assert.ok(process.hrtime.bigint() - start >= 300_000_000n);
});

test('keyTap sleeps keyboard_delay twice; a negative delay does not wait', () => {
  handrel.setKeyboardDelay(60);
  let start = process.hrtime.bigint();
  handrel.keyTap('a');
  assert.ok(process.hrtime.bigint() - start >= 120_000_000n);
  start = process.hrtime.bigint();
  handrel.keyToggle('a', 'down');
  handrel.keyToggle('a', 'up');
  assert.ok(process.hrtime.bigint() - start >= 120_000_000n);
  handrel.setKeyboardDelay(-5);
  start = process.hrtime.bigint();
  handrel.keyTap('a');
  assert.ok(process.hrtime.bigint() - start < 5_000_000_000n);
  handrel.setKeyboardDelay(0);
});

// On Windows the layout query gives Control+A for this control character; only the key is sent.
test('a control character taps the key that the layout query names, without its shift state',
  { skip: !win32 && 'Windows layout query' }, async () => {
    const events = await keys(() => handrel.keyTap('\x01'));
    assert.deepEqual(strokes(events), ['+a', '-a']);
  });

test('a character that no key types is refused by the system', { skip: win32 && 'X key map' }, () => {
  assert.throws(() => handrel.keyTap('\x01'), (error) => {
    assert.equal(error.message, 'Native input injection failed');
    assert.equal(error.code, 'HANDREL_SEND_INPUT_FAILED');
    return true;
  });
});

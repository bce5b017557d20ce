// Pointer moves, smooth walks, buttons and the wheel, watched through the X helper window.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { handrel, Helper, win32 } = require('./support.js');

let helper;
before(async () => {
  helper = await Helper.start();
  handrel.setMouseDelay(0);
});
after(() => helper.stop());

test('moveMouse puts the pointer on the pixel asked for, across the screen', () => {
  for (const [x, y] of [[0, 0], [1, 1], [960, 540], [1234, 567], [1919, 1079]]) {
    assert.equal(handrel.moveMouse(x, y), 1);
    assert.deepEqual(handrel.getMousePos(), { x, y });
  }
});

test('moveMouse truncates fractions', () => {
  handrel.moveMouse(300.9, 200.2);
  assert.deepEqual(handrel.getMousePos(), { x: 300, y: 200 });
});

test('moveMouse beyond the screen stops at its edge', () => {
  handrel.moveMouse(5000, -40);
  assert.deepEqual(handrel.getMousePos(), { x: 1919, y: 0 });
});

test('the smooth walk to (110, 100) steps 2 pixels at a time and stops at 108', async () => {
  handrel.moveMouse(100, 100);
  const motion = await helper.collect('motion', () => handrel.moveMouseSmooth(110, 100));
  assert.deepEqual(motion.map((e) => [e.x, e.y]), [[102, 100], [104, 100], [106, 100], [108, 100]]);
  assert.deepEqual(handrel.getMousePos(), { x: 108, y: 100 });
});

test('the smooth walk to a point within its stop distance does not move', async () => {
  handrel.moveMouse(100, 100);
  const motion = await helper.collect('motion', () => handrel.moveMouseSmooth(102, 100));
  assert.deepEqual(motion, []);
  assert.deepEqual(handrel.getMousePos(), { x: 100, y: 100 });
});

test('the smooth walk ends within 2 pixels of a diagonal target', () => {
  handrel.moveMouse(500, 500);
  handrel.moveMouseSmooth(560, 530, 1);
  const { x, y } = handrel.getMousePos();
  assert.ok(Math.abs(x - 560) <= 2 && Math.abs(y - 530) <= 2, `ended at ${x},${y}`);
});

test('a negative target walks to the screen edge and gives up there', () => {
  handrel.moveMouse(1900, 300);
  handrel.moveMouseSmooth(-1, 300, 1);
  // 2-pixel steps from 1900: the step to 1920 leaves the screen and is not made.
  assert.deepEqual(handrel.getMousePos(), { x: 1918, y: 300 });
});

// The first smooth walk of a freshly started process, as the motion the helper saw.
async function firstWalkOfAFreshProcess() {
  const script = `const h = require(${JSON.stringify(path.join(__dirname, '..', 'index.js'))});
    h.setMouseDelay(0); h.moveMouse(200, 200); h.moveMouseSmooth(260, 230);`;
  handrel.moveMouse(10, 10);
  const motion = await helper.collect('motion', () => {
    execFileSync(process.execPath, ['-e', script], { env: process.env });
  });
  return motion.map((e) => [e.x, e.y]).filter(([x, y]) => !(x === 200 && y === 200));
}

test('two fresh processes walk the same path', async () => {
  const first = await firstWalkOfAFreshProcess();
  const second = await firstWalkOfAFreshProcess();
  assert.ok(first.length > 10, `path of ${first.length} steps`);
  assert.deepEqual(second, first);
  const [x, y] = first.at(-1);
  assert.ok(Math.abs(x - 260) <= 2 && Math.abs(y - 230) <= 2);
});

test('dragMouse moves without buttons, and a bad button neither moves nor presses', async () => {
  handrel.moveMouse(50, 60);
  const events = await helper.collect('button', () => handrel.dragMouse(70, 80, 'right'));
  assert.deepEqual(events, []);
  assert.deepEqual(handrel.getMousePos(), { x: 70, y: 80 });
  assert.throws(() => handrel.dragMouse(10, 10, 'back'), { message: 'Invalid mouse button specified.' });
  assert.deepEqual(handrel.getMousePos(), { x: 70, y: 80 });
});

const buttonCases = [
  { name: 'a default click is the left button', call: () => handrel.mouseClick(),
    expect: [['press', 1], ['release', 1]] },
  { name: 'a middle click', call: () => handrel.mouseClick('middle'),
    expect: [['press', 2], ['release', 2]] },
  { name: 'a right double click', call: () => handrel.mouseClick('right', true),
    expect: [['press', 3], ['release', 3], ['press', 3], ['release', 3]] },
  { name: 'a single click when the flag is false', call: () => handrel.mouseClick('left', false),
    expect: [['press', 1], ['release', 1]] },
  { name: 'toggling the middle button down', call: () => handrel.mouseToggle('down', 'middle'),
    expect: [['press', 2]] },
  { name: 'and up again', call: () => handrel.mouseToggle('up', 'middle'),
    expect: [['release', 2]] },
  { name: 'a left press', call: () => handrel.mouseToggle('down'), expect: [['press', 1]] },
  { name: 'released by a toggle without arguments', call: () => handrel.mouseToggle(),
    expect: [['release', 1]] },
  // X turns wheel amounts into clicks of buttons 4 to 7; Windows takes the amounts as they
  // are, one vertical and one horizontal event per call.
  { name: 'wheel down 3', call: () => handrel.scrollMouse(3, 0),
    expect: [['press', 5], ['release', 5], ['press', 5], ['release', 5], ['press', 5], ['release', 5]],
    win32: [['wheel', 'vertical', -3], ['wheel', 'horizontal', 0]] },
  { name: 'wheel up 1 and right 2', call: () => handrel.scrollMouse(-1, 2),
    expect: [['press', 4], ['release', 4], ['press', 7], ['release', 7], ['press', 7], ['release', 7]],
    win32: [['wheel', 'vertical', 1], ['wheel', 'horizontal', 2]] },
  { name: 'wheel left 1', call: () => handrel.scrollMouse(0, -1), expect: [['press', 6], ['release', 6]],
    win32: [['wheel', 'vertical', 0], ['wheel', 'horizontal', -1]] },
];

const seen = (e) => (e.event === 'wheel' ? ['wheel', e.axis, e.amount] : [e.type, e.button]);

for (const c of buttonCases) {
  test(`buttons: ${c.name}`, async () => {
    handrel.moveMouse(640, 360);
    let result;
    const events = await helper.collect(['button', 'wheel'], () => { result = c.call(); });
    assert.equal(result, 1);
    assert.deepEqual(events.map(seen), win32 && c.win32 ? c.win32 : c.expect);
    for (const e of events) assert.deepEqual([e.x, e.y], [640, 360]);
  });
}

test('a double click pauses 200 ms between its clicks', () => {
  const start = process.hrtime.bigint();
  handrel.mouseClick('left', true);
  assert.ok(process.hrtime.bigint() - start >= 200_000_000n);
});

test('mouse_delay is slept after a move, and a negative one is not', () => {
  handrel.setMouseDelay(150);
  let start = process.hrtime.bigint();
  handrel.moveMouse(5, 5);
  assert.ok(process.hrtime.bigint() - start >= 150_000_000n);
  handrel.setMouseDelay(-5);
  start = process.hrtime.bigint();
  handrel.moveMouse(6, 6);
  assert.ok(process.hrtime.bigint() - start < 5_000_000_000n);
  handrel.setMouseDelay(0);
});

test('updateScreenMetrics returns 1 and moves keep landing where asked', () => {
  assert.equal(handrel.updateScreenMetrics(), 1);
  handrel.moveMouse(1500, 900);
  assert.deepEqual(handrel.getMousePos(), { x: 1500, y: 900 });
});

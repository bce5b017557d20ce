// Screen size, pixel reads, captures and bitmap reads of colours painted by the X helper.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { handrel, Helper } = require('./support.js');

let helper;
before(async () => {
  helper = await Helper.start();
  handrel.moveMouse(1919, 1079); // keep the pointer out of the painted areas
  await helper.fill('000000', 0, 0, 1920, 1080);
  await helper.fill('123456', 100, 200, 10, 10);
  await helper.fill('ff8000', 0, 0, 1, 1);
  await helper.fill('abcdef', 1919, 1079, 1, 1);
  await helper.fill('00ff00', 10, 20, 1, 3);
  await helper.fill('0000ff', 11, 20, 1, 3);
  await helper.fill('fe0102', 11, 22, 1, 1);
});
after(() => helper.stop());

test('getScreenSize reports the primary screen', () => {
  assert.deepEqual(handrel.getScreenSize(), { width: 1920, height: 1080 });
});

test('getPixelColor reads painted pixels, corners included', () => {
  const cases = [
    [100, 200, '123456'], [109, 209, '123456'], [110, 200, '000000'], [0, 0, 'ff8000'],
    [1919, 1079, 'abcdef'], [10, 21, '00ff00'], [11, 22, 'fe0102'], [500, 500, '000000'],
  ];
  for (const [x, y, colour] of cases) assert.equal(handrel.getPixelColor(x, y), colour, `${x},${y}`);
});

test('getPixelColor refuses points off the main screen', () => {
  for (const [x, y] of [[1920, 0], [0, 1080], [-1, 0], [0, -1]]) {
    assert.throws(() => handrel.getPixelColor(x, y), {
      message: "Requested coordinates are outside the main screen's dimensions.",
    });
  }
});

test('captureScreen() takes the whole screen as B, G, R, A rows', () => {
  const bitmap = handrel.captureScreen();
  assert.deepEqual(
    [bitmap.width, bitmap.height, bitmap.byteWidth, bitmap.bitsPerPixel, bitmap.bytesPerPixel],
    [1920, 1080, 7680, 32, 4]);
  assert.ok(Buffer.isBuffer(bitmap.image));
  assert.equal(bitmap.image.length, 1920 * 1080 * 4);
  const at = (x, y) => [...bitmap.image.subarray(y * 7680 + x * 4, y * 7680 + x * 4 + 3)];
  assert.deepEqual(at(100, 200), [0x56, 0x34, 0x12]);
  assert.deepEqual(at(0, 0), [0x00, 0x80, 0xff]);
  assert.deepEqual(at(1919, 1079), [0xef, 0xcd, 0xab]);
  for (const [x, y] of [[100, 200], [0, 0], [1919, 1079], [11, 22], [3, 3]]) {
    assert.equal(handrel.getColor(bitmap, x, y), handrel.getPixelColor(x, y));
  }
});

// A collection that the test can ask for, so that the buffers it drops are given back.
function collector() {
  require('node:v8').setFlagsFromString('--expose-gc');
  return require('node:vm').runInNewContext('gc');
}
const turn = () => new Promise((resolve) => setImmediate(resolve));

test('a bitmap the script keeps is never overwritten by later captures', async () => {
  const gc = collector();
  await helper.fill('3366cc', 200, 300, 50, 50);
  const kept = handrel.captureScreen();
  const keptSmall = handrel.captureScreen(200, 300, 4, 4);
  const copy = Buffer.from(kept.image);
  await helper.fill('cc6633', 200, 300, 50, 50);
  // Dropped captures, collected, their memory given back at a turn of the event loop and
  // lent again to the next ones.
  let last;
  for (let i = 0; i < 12; i++) {
    last = handrel.captureScreen();
    handrel.captureScreen(200, 300, 4, 4);
    if (i % 3 === 0) gc();
    await turn();
  }
  assert.ok(kept.image.equals(copy));
  assert.equal(handrel.getColor(kept, 210, 310), '3366cc');
  assert.equal(handrel.getColor(keptSmall, 1, 1), '3366cc');
  assert.equal(handrel.getColor(last, 210, 310), 'cc6633');
  await helper.fill('000000', 200, 300, 50, 50);
});

test('captureScreen(x, y, w, h) takes that rectangle', () => {
  const bitmap = handrel.captureScreen(10, 20, 2, 3);
  assert.deepEqual([bitmap.width, bitmap.height, bitmap.byteWidth, bitmap.image.length], [2, 3, 8, 24]);
  const colours = [];
  for (let y = 0; y < 3; y++) for (let x = 0; x < 2; x++) colours.push(handrel.getColor(bitmap, x, y));
  assert.deepEqual(colours, ['00ff00', '0000ff', '00ff00', '0000ff', '00ff00', 'fe0102']);
});

test('large rectangles, on the screen and across its edge, read the right pixels', () => {
  // 300 x 200 on the screen: narrower rows than the screen's.
  const inside = handrel.captureScreen(50, 150, 300, 200);
  assert.deepEqual([inside.width, inside.height, inside.image.length], [300, 200, 240000]);
  for (const [x, y] of [[50, 50], [59, 59], [49, 50], [60, 50], [0, 0], [299, 199]]) {
    assert.equal(handrel.getColor(inside, x, y), handrel.getPixelColor(x + 50, y + 150), `${x},${y}`);
  }
  // 200 x 100 across the bottom right corner: the part off the screen reads as zero.
  const corner = handrel.captureScreen(1800, 1000, 200, 100);
  assert.equal(handrel.getColor(corner, 119, 79), 'abcdef');
  assert.equal(handrel.getColor(corner, 120, 79), '000000');
  assert.equal(handrel.getColor(corner, 119, 80), '000000');
  assert.equal(handrel.getColor(corner, 199, 99), '000000');
});

test('captureScreen with one to three arguments takes the whole screen', () => {
  for (const args of [[5], [5, 5], [5, 5, 5]]) {
    const bitmap = handrel.captureScreen(...args);
    assert.deepEqual([bitmap.width, bitmap.height], [1920, 1080]);
  }
});

test('captureScreen reads off-screen parts of a rectangle as zero', () => {
  const bitmap = handrel.captureScreen(1918, 1078, 3, 3);
  assert.equal(handrel.getColor(bitmap, 1, 1), 'abcdef');
  assert.equal(handrel.getColor(bitmap, 2, 1), '000000');
  assert.equal(handrel.getColor(bitmap, 1, 2), '000000');
  const left = handrel.captureScreen(-1, 0, 2, 1);
  assert.deepEqual([...left.image], [0, 0, 0, 0, 0x00, 0x80, 0xff, left.image[7]]);
  const above = handrel.captureScreen(99, 198, 3, 4); // crosses no edge: all on the screen
  assert.deepEqual([0, 1, 2, 3].map((y) => handrel.getColor(above, 2, y)),
    ['000000', '000000', '123456', '123456']);
  for (const [x, y] of [[5000, 5000], [-10, -10], [1920, 0], [0, 1080]]) {
    const away = handrel.captureScreen(x, y, 2, 2); // wholly off the screen
    assert.ok(away.image.equals(Buffer.alloc(16)), `${x},${y}`);
  }
});

test('captureScreen refuses empty and oversized rectangles', () => {
  for (const args of [[0, 0, 0, 10], [0, 0, 10, 0], [0, 0, -5, 10], [0, 0, 65536, 65536]]) {
    assert.throws(() => handrel.captureScreen(...args), /^Error: Screen capture failed: /);
  }
});

test('getColor reads a hand-made bitmap through byteWidth and bytesPerPixel', () => {
  const bitmap = {
    width: 2, height: 2, byteWidth: 8, bitsPerPixel: 24, bytesPerPixel: 3,
    image: Buffer.from([3, 2, 1, 6, 5, 4, 0, 0, 9, 8, 7, 0x56, 0x34, 0x12, 0, 0]),
  };
  assert.equal(handrel.getColor(bitmap, 0, 0), '010203');
  assert.equal(handrel.getColor(bitmap, 1, 0), '040506');
  assert.equal(handrel.getColor(bitmap, 0, 1), '070809');
  assert.equal(handrel.getColor(bitmap, 1, 1), '123456');
});

test('getColor refuses points outside the bitmap and pixels outside its image', () => {
  const good = handrel.captureScreen(0, 0, 4, 4);
  const cases = [
    [good, 4, 0, "Requested coordinates are outside the bitmap's dimensions."],
    [good, 0, 4, "Requested coordinates are outside the bitmap's dimensions."],
    [good, -1, 0, "Requested coordinates are outside the bitmap's dimensions."],
    [{ ...good, image: good.image.subarray(0, 60) }, 0, 0,
      "The bitmap's image is shorter than height × byteWidth bytes."],
    [{ ...good, image: undefined }, 0, 0, "The bitmap's image is shorter than height × byteWidth bytes."],
    [{ ...good, height: 1000000 }, 0, 0, "The bitmap's image is shorter than height × byteWidth bytes."],
    [{ ...good, byteWidth: 1 }, 0, 3,
      "The bitmap's byteWidth and bytesPerPixel place the pixel outside its image."],
    [{ ...good, bytesPerPixel: 200 }, 3, 3,
      "The bitmap's byteWidth and bytesPerPixel place the pixel outside its image."],
  ];
  for (const [bitmap, x, y, message] of cases) {
    assert.throws(() => handrel.getColor(bitmap, x, y), { message }, `${x},${y} ${message}`);
  }
});

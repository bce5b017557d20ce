// The watch server's per-socket budgets on a hand-set clock: a burst up to the capacity, a
// refill at the rate, and never more than the capacity however long a page was quiet (an
// hour of silence must not buy a flood).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Budget } = require('../dist/watch/budget');

test('a budget lets a burst through, refills at its rate and saves up no more than its capacity', () => {
  // [name, capacity, per second, steps of [advance ms, takes], expected grants per step]
  const cases = [
    ['a burst', 4, 0.1, [[0, 10]], [4]],
    ['a refill after 10 s', 4, 0.1, [[0, 4], [10000, 3]], [4, 1]],
    ['not before its time', 4, 0.1, [[0, 4], [9000, 1], [999, 1], [1, 1]], [4, 0, 0, 1]],
    ['an hour of silence', 4, 0.1, [[0, 4], [3600 * 1000, 10]], [4, 4]],
    ['a fast budget', 200, 50, [[0, 250], [1000, 100]], [200, 50]],
  ];
  for (const [name, capacity, perSecond, steps, expected] of cases) {
    let now = 1_000_000;
    const budget = new Budget(capacity, perSecond, () => now);
    const granted = steps.map(([advance, takes]) => {
      now += advance;
      let count = 0;
      for (let i = 0; i < takes; i += 1) if (budget.take()) count += 1;
      return count;
    });
    assert.deepEqual(granted, expected, name);
  }
});

test('an empty budget says how long to wait', () => {
  let now = 0;
  const budget = new Budget(2, 0.1, () => now);
  budget.take();
  budget.take();
  assert.equal(budget.waitSeconds, 10);
  now += 4000;
  budget.take();
  assert.equal(budget.waitSeconds, 6);
});

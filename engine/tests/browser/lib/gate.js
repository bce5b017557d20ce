// Runs the engine's browser tests only on a build that publishes. A build without
// publication ends a valid publication probe at once with its "not part of this build yet"
// notice; the tests then skip with one clear SKIP line instead of failing. Any other outcome
// (publication running, or failing in some other way) runs the tests, so a broken
// publication fails them. ZELTRANE_REQUIRE_PUBLICATION=1 turns the skip into a failure.
'use strict';

const { publicationAvailable, scene } = require('./engine');

let verdict = null;

// Resolves to true when the test may go on; otherwise skips t and resolves to false.
async function publication(t) {
  if (!verdict) verdict = publicationAvailable(scene(10));
  const { available, reason } = await verdict;
  if (available) return true;
  if (process.env.ZELTRANE_REQUIRE_PUBLICATION === '1') {
    throw new Error(`publication required but unavailable: ${reason}`);
  }
  console.log(`SKIP ${t.name}: ${reason}`);
  t.skip(reason);
  return false;
}

module.exports = { publication };

// The repository's zeltrane-client package, as built by client/scripts/build (../prepare
// runs it): the browser tests, the demo viewer and the benchmarks drive the engine through
// its Engine and Viewer.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const kClient = path.resolve(__dirname, '../../../../client');

if (!fs.existsSync(path.join(kClient, 'dist', 'index.js'))) {
  throw new Error(`zeltrane-client is not built: run ${path.join(kClient, 'scripts', 'build')}`);
}

module.exports = require(kClient);

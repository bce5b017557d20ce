// Loads the native handrel module: HANDREL_NATIVE_PATH if set, else the build of this folder
// (build/handrel.node, made by npm install).
'use strict';

const path = require('path');

const nativePath = process.env.HANDREL_NATIVE_PATH || path.join(__dirname, 'build', 'handrel.node');

module.exports = require(nativePath);

// A finite scene probe (zeltrane --scene-probe): a mode without a control channel, so there
// is no parent protocol to speak; the engine runs to its own end and its standard error is
// the record of what it did.
'use strict';

const { spawn } = require('node:child_process');
const { engineBinary } = require('./engine');

class SceneProbe {
  // Starts the probe over the scene document; `exited` resolves with {code, signal}.
  constructor(scenePath, { binary = engineBinary() } = {}) {
    this.stderr = '';
    this.exit = undefined;
    this.child = spawn(binary, ['--scene-probe', scenePath], { stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      this.stderr += text;
      if (process.env.ZELTRANE_ECHO_STDERR) process.stderr.write(text);
    });
    this.exited = new Promise((resolve) => {
      this.child.on('error', (error) => {
        this.stderr += `${error.message}\n`;
      });
      this.child.on('close', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
  }

  // Ends the probe if it still runs; resolves with its exit status.
  stop() {
    if (!this.exit) this.child.kill('SIGKILL');
    return this.exited;
  }

  tail(lines = 20) {
    return this.stderr.trim().split('\n').slice(-lines).join('\n');
  }
}

module.exports = { SceneProbe };

// Until the client's Engine is merged: the browser tests' engine parent behind the same
// surface (command resolves to the result or rejects with the engine's text; events by name
// with their data; 'exit').
'use strict';

const { EventEmitter } = require('node:events');
const { Engine: Parent, scene } = require('../../../engine/tests/browser/lib/engine');

class Engine {
  static async start({ launchDocument, mode = 'publish-probe', binary }) {
    const self = new Engine();
    self.parent = new Parent(launchDocument, { mode: `--${mode}`, binary });
    self.pid = self.parent.pid;
    self.emitter = new EventEmitter();
    self.emitter.setMaxListeners(0);
    self.parent.on('event', (e) => self.emitter.emit(e.event, e.data));
    self.parent.on('exit', (exit) => self.emitter.emit('exit', exit));
    await self.parent.waitEvent((e) => e.event === 'mediaReady', 120000, 'mediaReady');
    return self;
  }
  async command(name, args = {}) {
    const response = await this.parent.command(name, args, 60000);
    if (!response) throw new Error(`engine exited before answering ${name}: ${this.parent.tail()}`);
    if (!response.success) throw new Error(response.error);
    return response.result;
  }
  on(event, listener) {
    this.emitter.on(event, listener);
    return this;
  }
  off(event, listener) {
    this.emitter.off(event, listener);
    return this;
  }
  get exitCode() {
    return this.parent.exit || null;
  }
  cpuSeconds() {
    return this.parent.cpuSeconds();
  }
  stop() {
    return this.parent.stop();
  }
}

module.exports = { Engine, scene };

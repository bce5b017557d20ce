// Signalling between an offerer (the engine through its control channel, or a Chromium page
// with a fake camera) and a Chromium viewer page: the offer goes to the viewer, its answer
// back, and ICE candidates both ways, each side's candidates held until the other side can
// take them. Both offerers speak through the same small interface, so the Chromium baseline
// runs the relay code the engine tests run.
'use strict';

const { EventEmitter } = require('node:events');

// The engine as offerer for one (clientId, generation). Emits 'offer' (sdp) and 'ice'
// ({candidate, sdpMLineIndex, sdpMid}) from the engine's events.
class EngineOfferer extends EventEmitter {
  constructor(engine, clientId, generation, createArgs = {}) {
    super();
    this.engine = engine;
    this.clientId = clientId;
    this.generation = generation;
    this.createArgs = createArgs;
    this.onEvent = (event) => {
      const data = event.data;
      if (!data || data.clientId !== clientId || data.generation !== generation) return;
      if (event.event === 'offer') this.emit('offer', data.detail.sdp);
      else if (event.event === 'ice') {
        this.emit('ice', {
          candidate: data.detail.candidate,
          sdpMLineIndex: data.detail.sdpMLineIndex,
          sdpMid: data.detail.sdpMid ?? undefined,
        });
      }
    };
    engine.on('event', this.onEvent);
  }

  // peer.create; resolves to the response (the caller checks it).
  start() {
    return this.engine.command('peer.create', {
      clientId: this.clientId,
      generation: this.generation,
      turnServers: [],
      relayOnly: false,
      orderedInput: true,
      ...this.createArgs,
    });
  }

  async answer(sdp) {
    return this.engine.ok('peer.answer', {
      clientId: this.clientId,
      generation: this.generation,
      sdp,
    });
  }

  async ice(candidate) {
    const ice = { candidate: candidate.candidate, sdpMLineIndex: candidate.sdpMLineIndex };
    if (candidate.usernameFragment) ice.usernameFragment = candidate.usernameFragment;
    return this.engine.ok('peer.ice', {
      clientId: this.clientId,
      generation: this.generation,
      ice,
    });
  }

  detach() {
    this.engine.off('event', this.onEvent);
  }
}

// A Chromium page with the fake camera as offerer.
class ChromiumOfferer extends EventEmitter {
  constructor(page, options = {}) {
    super();
    this.page = page;
    this.options = options;
    this.onCandidate = (c) =>
      this.emit('ice', { candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex, sdpMid: c.sdpMid });
    page.on('candidate', this.onCandidate);
  }

  async start() {
    const sdp = await this.page.offer(this.options);
    setImmediate(() => this.emit('offer', sdp));
    return { success: true, result: { accepted: true } };
  }

  answer(sdp) {
    return this.page.acceptAnswer(sdp);
  }

  ice(candidate) {
    return this.page.addCandidate({
      candidate: candidate.candidate,
      sdpMLineIndex: candidate.sdpMLineIndex,
      usernameFragment: candidate.usernameFragment,
    });
  }

  detach() {
    this.page.off('candidate', this.onCandidate);
  }
}

// Connects offerer and viewer. Resolves once the offer is answered, to
// {createResponse, answerSdp, errors, stop()}; relay errors collect in errors (and are
// also emitted by the returned handle as 'error' if someone listens). A create that is not
// accepted resolves at once to {createResponse, errors, stop()}.
async function relay(offerer, viewer, timeoutMs = 30000) {
  const errors = [];
  const fail = (where) => (error) => errors.push(`${where}: ${error.message || error}`);

  // Candidates wait until the receiving side holds the remote description.
  let viewerReady = false;
  let offererReady = false;
  const toViewer = [];
  const toOfferer = [];
  const onOffererIce = (c) => {
    if (viewerReady) viewer.addCandidate(c).catch(fail('viewer addIceCandidate'));
    else toViewer.push(c);
  };
  const onViewerIce = (c) => {
    if (offererReady) offerer.ice(c).catch(fail('offerer ice'));
    else toOfferer.push(c);
  };
  offerer.on('ice', onOffererIce);
  viewer.on('candidate', onViewerIce);

  let offerTimer;
  let onOffer;
  const offered = new Promise((resolve, reject) => {
    offerTimer = setTimeout(() => reject(new Error('relay: no offer in time')), timeoutMs);
    onOffer = (sdp) => {
      clearTimeout(offerTimer);
      resolve(sdp);
    };
    offerer.once('offer', onOffer);
  });
  offered.catch(() => {}); // awaited below unless the create is refused
  const stop = () => {
    clearTimeout(offerTimer);
    offerer.off('offer', onOffer);
    offerer.off('ice', onOffererIce);
    viewer.off('candidate', onViewerIce);
    offerer.detach();
  };

  const createResponse = await offerer.start();
  // A refused create, and one the engine answers without accepting it (a stale generation,
  // a cooldown after a failure: {"ignored": true, "reason": ...}), bring no offer.
  const accepted = createResponse && createResponse.success && createResponse.result.accepted === true;
  if (!accepted) {
    stop();
    return { createResponse, errors, stop };
  }
  const offerSdp = await offered;
  const answerSdp = await viewer.answer(offerSdp);
  viewerReady = true;
  for (const c of toViewer.splice(0)) viewer.addCandidate(c).catch(fail('viewer addIceCandidate'));
  await offerer.answer(answerSdp);
  offererReady = true;
  for (const c of toOfferer.splice(0)) await offerer.ice(c).catch(fail('offerer ice'));
  return { createResponse, offerSdp, answerSdp, errors, stop };
}

module.exports = { relay, EngineOfferer, ChromiumOfferer };

// A new viewer page of browser watching the engine as (clientId, generation): peer.create,
// offer, answer and ICE relayed. Resolves to {viewer, session}; session.createResponse is
// the peer.create response (a refused create returns without a session).
async function watchEngine(engine, browser, clientId, generation, createArgs = {}) {
  const viewer = await browser.page();
  const offerer = new EngineOfferer(engine, clientId, generation, createArgs);
  const session = await relay(offerer, viewer);
  return { viewer, session };
}

module.exports.watchEngine = watchEngine;

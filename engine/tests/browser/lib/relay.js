// Signalling between an offerer and a Chromium viewer page, in the client's viewer messages
// (ToViewer and FromViewer of zeltrane-client): the offer goes to the viewer, its answer
// back, and ICE candidates both ways, each side's candidates held until the other side can
// take them. The engine offers through the client's Viewer (peer.create, its offer and
// candidates out, the answer and the viewer's candidates in as peer.answer and peer.ice); a
// Chromium page with a fake camera offers through the same messages, so the Chromium
// baseline runs the viewer side that the engine tests run.
'use strict';

const { Viewer, CommandNotSentError, EngineExitError } = require('./client');

// The viewer page's end of the signalling: a SignallingTransport that the offerer sends to
// and whose onmessage the offerer sets. Answers the offer in the page, adds the offerer's
// candidates once the page holds the offer, and passes the page's candidates on once its
// answer has gone out. Failures collect in errors.
class PageSignalling {
  constructor(page, errors) {
    this.page = page;
    this.errors = errors;
    this.onmessage = null;
    this.generation = null;
    this.closed = false;
    this.offerHeld = false; // the page holds the offer: the offerer's candidates go in
    this.answerSent = false; // the answer is out: the page's candidates follow it
    this.toPage = [];
    this.toOfferer = [];
    this.offered = new Promise((resolve) => {
      this.resolveOffer = resolve;
    });
    this.answered = new Promise((resolve, reject) => {
      this.resolveAnswer = resolve;
      this.rejectAnswer = reject;
    });
    this.answered.catch(() => {}); // awaited by relay() once an offer came
    this.onCandidate = (c) => {
      const message = {
        candidate: c.candidate,
        sdpMLineIndex: c.sdpMLineIndex,
        usernameFragment: c.usernameFragment,
      };
      if (this.answerSent) this.deliver({ type: 'ice', generation: this.generation, ...message });
      else this.toOfferer.push(message);
    };
    page.on('candidate', this.onCandidate);
  }

  // From the offerer (ToViewer).
  send(message) {
    if (this.closed) return;
    switch (message.type) {
      case 'offer':
        this.answer(message).catch((error) => this.rejectAnswer(error));
        return;
      case 'ice': {
        const candidate = {
          candidate: message.candidate,
          sdpMLineIndex: message.sdpMLineIndex,
          sdpMid: message.sdpMid ?? undefined,
        };
        if (this.offerHeld) this.addCandidate(candidate);
        else this.toPage.push(candidate);
        return;
      }
      case 'error':
        this.errors.push(`offerer: ${message.message}`);
        return;
      default:
        // State, statistics, closing and refusals: the tests read them from the engine.
        return;
    }
  }

  async answer({ generation, sdp }) {
    this.generation = generation;
    this.resolveOffer(sdp);
    const answer = await this.page.answer(sdp);
    this.offerHeld = true;
    for (const c of this.toPage.splice(0)) this.addCandidate(c);
    this.deliver({ type: 'answer', generation, sdp: answer });
    this.answerSent = true;
    for (const c of this.toOfferer.splice(0)) this.deliver({ type: 'ice', generation, ...c });
    this.resolveAnswer(answer);
  }

  addCandidate(candidate) {
    this.page.addCandidate(candidate).catch((error) => {
      this.errors.push(`viewer addIceCandidate: ${error.message || error}`);
    });
  }

  deliver(message) {
    if (!this.closed && this.onmessage) this.onmessage(message);
  }

  close() {
    this.closed = true;
    this.page.off('candidate', this.onCandidate);
  }
}

// The engine as offerer for one (clientId, generation), through the client's Viewer.
// rewriteAnswer(sdp) may change the viewer's answer on its way to the engine.
class EngineOfferer {
  constructor(engine, clientId, generation, createArgs = {}) {
    this.engine = engine;
    this.clientId = clientId;
    this.generation = generation;
    this.createArgs = createArgs;
  }

  rewriteAnswer(sdp) {
    return sdp;
  }

  connect(signalling) {
    // The viewer's messages pass through here on their way to the client's Viewer.
    const transport = { send: (message) => signalling.send(message), onmessage: null };
    signalling.onmessage = (message) => {
      if (!transport.onmessage) return;
      const rewritten = message.type === 'answer' ? { ...message, sdp: this.rewriteAnswer(message.sdp) } : message;
      transport.onmessage(rewritten);
    };
    this.viewer = new Viewer(this.engine.client, transport, {
      clientId: this.clientId,
      generation: this.generation,
      create: { orderedInput: true, ...this.createArgs },
    });
  }

  // peer.create; resolves to {success: true, result: {accepted: true}}, or {success: false,
  // error} for a create the engine refused or ignored (no offer follows).
  async start() {
    const started = await this.viewer.start();
    if ('accepted' in started) return { success: true, result: { accepted: true } };
    return { success: false, error: started.refused };
  }

  // Closes the peer (peer.close, unless the engine closed it already or has ended).
  async stop() {
    try {
      await this.viewer.close();
    } catch (error) {
      if (!(error instanceof CommandNotSentError || error instanceof EngineExitError)) throw error;
    }
  }
}

// A Chromium page with the fake camera as offerer.
class ChromiumOfferer {
  constructor(page, options = {}) {
    this.page = page;
    this.options = options;
  }

  connect(signalling) {
    this.signalling = signalling;
    this.accepted = null; // the answer applied in the page: its candidates follow
    this.onCandidate = (c) =>
      signalling.send({
        type: 'ice',
        generation: 1,
        candidate: c.candidate,
        sdpMLineIndex: c.sdpMLineIndex,
        sdpMid: c.sdpMid,
      });
    const fail = (error) =>
      signalling.send({ type: 'error', generation: 1, message: error.message || String(error) });
    signalling.onmessage = (message) => {
      if (message.type === 'answer') {
        this.accepted = this.page.acceptAnswer(message.sdp);
        this.accepted.catch(fail);
      } else if (message.type === 'ice') {
        const candidate = {
          candidate: message.candidate,
          sdpMLineIndex: message.sdpMLineIndex,
          usernameFragment: message.usernameFragment,
        };
        // The viewer sends its candidates after its answer, so accepted is set.
        this.accepted.then(() => this.page.addCandidate(candidate)).catch(fail);
      }
    };
    this.page.on('candidate', this.onCandidate);
  }

  async start() {
    const sdp = await this.page.offer(this.options);
    this.signalling.send({ type: 'offer', generation: 1, sdp });
    return { success: true, result: { accepted: true } };
  }

  async stop() {
    this.page.off('candidate', this.onCandidate);
  }
}

// Connects offerer and viewer page. Resolves once the viewer's answer has gone to the
// offerer, to {createResponse, offerSdp, answerSdp, errors, stop()}; relay failures collect
// in errors. A create that is not accepted resolves at once to {createResponse, errors,
// stop()}. stop() ends the relay and closes the offerer's side (the engine's peer).
async function relay(offerer, viewer, timeoutMs = 30000) {
  const errors = [];
  const signalling = new PageSignalling(viewer, errors);
  offerer.connect(signalling);
  const stop = () => {
    signalling.close();
    return offerer.stop();
  };

  const createResponse = await offerer.start();
  if (!createResponse.success) {
    await stop();
    return { createResponse, errors, stop };
  }
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('relay: no offer in time')), timeoutMs);
  });
  try {
    const offerSdp = await Promise.race([signalling.offered, late]);
    clearTimeout(timer);
    const answerSdp = await signalling.answered;
    return { createResponse, offerSdp, answerSdp, errors, stop };
  } catch (error) {
    clearTimeout(timer);
    await stop();
    throw error;
  }
}

// A new viewer page of browser watching the engine as (clientId, generation): peer.create,
// offer, answer and ICE relayed. Resolves to {viewer, session}; session.createResponse is
// the peer.create outcome (a refused create returns without a session).
async function watchEngine(engine, browser, clientId, generation, createArgs = {}) {
  const viewer = await browser.page();
  const session = await relay(new EngineOfferer(engine, clientId, generation, createArgs), viewer);
  return { viewer, session };
}

module.exports = { relay, watchEngine, EngineOfferer, ChromiumOfferer };

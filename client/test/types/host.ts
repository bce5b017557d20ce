// An example host program, compiled with --strict by the tests: it must type-check as written.
import { Engine, CommandError, Viewer, type SignallingTransport, type ToViewer } from 'zeltrane-client';

async function main(): Promise<void> {
  const lines: string[] = [];
  const engine = await Engine.start({
    mode: 'engine',
    launchDocument: 'engine.json',
    // Heard from the first line on: start() has consumed "processReady" when it resolves.
    listeners: {
      processReady: ({ protocolVersion }) => console.log('protocol', protocolVersion),
      line: (text) => lines.push(text),
    },
  });
  engine.on('peerState', ({ clientId, detail }) => {
    const rate: number | undefined = detail.pacing?.estimatedBitrate;
    console.log(clientId, detail.tier, rate, detail.pacing?.delivery?.receivedBitrate);
  });
  engine.on('input.failed', ({ sourceId, reason }) => console.log(sourceId, reason));
  engine.on('peerClosed', ({ clientId, detail }) => {
    if (detail.reason === 'supportSessionFailed') console.warn(clientId, detail.error);
    else if (detail.reason === 'peerCompositionFailed') console.warn(clientId, detail.message);
  });
  engine.on('upgradeTrialFinished', ({ detail }) => {
    if ('reason' in detail && detail.reason === 'queueOverflow') console.log('trial of', detail.target, 'overflowed');
  });
  engine.on('protocolError', ({ line, reason }) => console.warn(reason, line));
  const { encoder } = await engine.mediaReady;
  const status = await engine.command('scene.status');
  const width: number = status.width;
  const accepted = await engine.command('snapshot.capture', { captureId: 1, quality: 90 });
  const snapshot = await engine.command('snapshot.status', { captureId: accepted.captureId });
  if (snapshot.ready) console.log(snapshot.path, snapshot.width);
  const created = await engine.command('peer.create', {
    clientId: 'a',
    generation: 1,
    turnServers: [],
    relayOnly: false,
    orderedInput: true,
    maxTier: 'mid',
  });
  if ('ignored' in created) console.log(created.reason);
  try {
    await engine.command('output.configure', { width: 1280, height: 720, maxBitrate: 4_000_000, generation: 1, revision: 2 });
  } catch (error) {
    if (error instanceof CommandError) console.log(error.engineMessage);
  }
  const sent: ToViewer[] = [];
  const transport: SignallingTransport = { send: (m) => sent.push(m), onmessage: null };
  const viewer = new Viewer(engine, transport, { clientId: 'page-1', create: { maxTier: 'high' } });
  const started = await viewer.start();
  if ('refused' in started) console.log(started.refused);
  await viewer.requestTier('low');
  await viewer.close();
  const exit = await engine.stop();
  console.log(encoder, width, exit.code, exit.signal, engine.pid);
}
void main();

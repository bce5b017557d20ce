// Deliberate misuses of the typed surface, compiled with --strict by the tests. Each line
// below the directive must fail to compile: a misuse that compiles makes the directive itself
// an error, so the check fails for that misuse alone.
import { Engine } from 'zeltrane-client';

export async function misuse(engine: Engine): Promise<void> {
  // @ts-expect-error unknown command
  await engine.command('scene.explode', {});
  // @ts-expect-error wrong argument shape: quality is a number
  await engine.command('snapshot.capture', { captureId: 1, quality: 'high' });
  // @ts-expect-error wrong argument shape: a required key missing
  await engine.command('peer.create', { clientId: 'a', generation: 1 });
  // @ts-expect-error wrong argument shape: an unknown key on a command without arguments
  await engine.command('scene.status', { verbose: true });
  // @ts-expect-error a command with required arguments called without them
  await engine.command('snapshot.release');
  // @ts-expect-error a tier that does not exist
  await engine.command('peer.tier', { clientId: 'a', generation: 1, tier: 'ultra' });
  // @ts-expect-error wrong event payload: peerState carries no sdp
  engine.on('peerState', (data) => data.detail.sdp);
  // @ts-expect-error wrong event payload: a listener that expects a string
  engine.on('mediaReady', (data: string) => data);
  // @ts-expect-error a reason the engine never gives for a closed peer
  engine.on('peerClosed', ({ detail }) => detail.reason === 'exploded');
  // @ts-expect-error unknown event name
  engine.on('peerExploded', () => {});
  // @ts-expect-error wrong result use: scene.status has no sdp
  (await engine.command('scene.status')).sdp;
  // @ts-expect-error the mode must be one with a control channel
  await Engine.start({ mode: 'scene-probe', launchDocument: 'x.json' });
  // @ts-expect-error a listener given at start takes the event's own payload
  await Engine.start({ mode: 'engine', launchDocument: 'x.json', listeners: { processReady: (data: string) => data } });
  // @ts-expect-error a listener given at start for a name that is no event
  await Engine.start({ mode: 'engine', launchDocument: 'x.json', listeners: { peerExploded: () => {} } });
}

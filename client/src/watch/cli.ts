#!/usr/bin/env node
// zeltrane-watch: starts the engine on the bundled demo scene (or a given launch document),
// serves the watch page with its signalling relay, and prints the page's address.
//   zeltrane-watch [--document FILE] [--mode manual-probe|engine|publish-probe]
//                  [--host ADDRESS] [--allow-host NAME]... [--port N] [--connect-timeout S]
//                  [--binary PATH] [--fixtures FOLDER] [--tiers]
//                  [--janus URL [--janus-room N] [--local-address A]]
// The printed address carries a secret made at this start; only requests that present it
// (and name this server by its own address) get in. With --janus, the engine publishes once into a Janus video room and every page watches from
// there: no limit of 8 viewers, and no engine peer per page.
import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { parseArgs } from 'node:util';
import { Engine, type Mode } from '../engine';
import { publishToJanus, type JanusPublication } from '../janus/publish';
import { WatchServer, type SceneLayout } from './server';

const kRoot = path.resolve(__dirname, '../../..');
const kUsage =
  'usage: zeltrane-watch [--document FILE] [--mode manual-probe|engine|publish-probe] [--host ADDRESS]\n' +
  '                      [--allow-host NAME]... [--port N] [--connect-timeout SECONDS]\n' +
  '                      [--binary PATH] [--fixtures FOLDER] [--tiers]\n' +
  '                      [--janus URL [--janus-room N] [--local-address A]]\n';
const kDefaultRoom = 1234;

// The demo's inputs: two test-pattern MP4s, a logo and scene.json, made by the repository's
// script (five minutes at a small size; the engine scales its inputs to the scene's size).
function demoFixtures(folder: string | undefined): string {
  if (folder && fs.existsSync(path.join(folder, 'scene.json'))) return folder;
  const out = folder ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-watch-'));
  const script = path.join(kRoot, 'scripts', 'make-probe-fixtures');
  if (!fs.existsSync(script)) {
    throw new Error(`the bundled scene needs ${script} (a checkout of the repository); pass --document instead`);
  }
  process.stderr.write(`zeltrane-watch: making the demo fixtures in ${out} ...\n`);
  const made = spawnSync(script, [out, '320', '180', '9000'], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (made.status !== 0) throw new Error(`make-probe-fixtures failed with status ${made.status}`);
  return out;
}

// The demo scene as a watchable run: half an hour, snapshots into a folder of its own and,
// with --tiers, three remote tiers so that a viewer can be moved between them.
function demoDocument(folder: string, tiers: boolean): string {
  const scene = JSON.parse(fs.readFileSync(path.join(folder, 'scene.json'), 'utf8'));
  const snapshots = fs.mkdtempSync(path.join(folder, 'snapshots-'));
  const document = { ...scene, duration_seconds: 1800, snapshot_directory: snapshots };
  if (tiers) {
    document.h264_level = '4';
    document.remote_output = { width: scene.width, height: scene.height, bitrate_kbps: 1500 };
    document.remote_mid_output = { width: 480, height: 270, bitrate_kbps: 700 };
    document.remote_low_output = { width: 320, height: 180, bitrate_kbps: 300 };
  }
  const file = path.join(folder, 'watch.json');
  fs.writeFileSync(file, JSON.stringify(document, null, 2));
  return file;
}

// The values a swap sends back with each scene.update; absent for assigned inputs.
function sceneLayout(document: Record<string, unknown>): SceneLayout | null {
  const inputs = document.inputs as { kind?: string } | undefined;
  if (!inputs || inputs.kind === 'assigned') return null;
  const pick = (key: string) => document[key] as never;
  const layout: SceneLayout = {
    width: pick('width'),
    height: pick('height'),
    pip_rect: pick('pip_rect'),
    model_rect: pick('model_rect'),
    logo_rect: pick('logo_rect'),
    text_rect: pick('text_rect'),
    quaternion: pick('quaternion'),
  };
  if (typeof document.pip_visible === 'boolean') layout.pip_visible = document.pip_visible;
  if (typeof document.main_visible === 'boolean') layout.main_visible = document.main_visible;
  return layout;
}

function tiersOf(document: Record<string, unknown>): ('high' | 'mid' | 'low')[] {
  const tiers: ('high' | 'mid' | 'low')[] = [];
  if (document.remote_output) tiers.push('high');
  if (document.remote_mid_output) tiers.push('mid');
  if (document.remote_low_output) tiers.push('low');
  return tiers;
}

async function main(): Promise<void> {
  const { values } = parseArgs({
    options: {
      document: { type: 'string' },
      mode: { type: 'string' },
      host: { type: 'string', default: '127.0.0.1' },
      'allow-host': { type: 'string', multiple: true },
      port: { type: 'string', default: '0' },
      'connect-timeout': { type: 'string', default: '20' },
      binary: { type: 'string' },
      fixtures: { type: 'string' },
      tiers: { type: 'boolean', default: false },
      janus: { type: 'string' },
      'janus-room': { type: 'string' },
      'local-address': { type: 'string' },
      help: { type: 'boolean', default: false },
    },
  });
  if (values.help) {
    process.stdout.write(kUsage);
    return;
  }
  const room = Number(values['janus-room'] ?? kDefaultRoom);
  if (!Number.isSafeInteger(room) || room <= 0) throw new Error(`--janus-room needs a positive whole number, not ${values['janus-room']}`);
  if (!values.janus && (values['janus-room'] || values['local-address'])) {
    throw new Error('--janus-room and --local-address go with --janus URL');
  }
  const connectTimeout = Number(values['connect-timeout']);
  if (!Number.isFinite(connectTimeout) || connectTimeout <= 0) {
    throw new Error(`--connect-timeout needs a positive number of seconds, not ${values['connect-timeout']}`);
  }
  const launchDocument = values.document ?? demoDocument(demoFixtures(values.fixtures), values.tiers ?? false);
  const document = JSON.parse(fs.readFileSync(launchDocument, 'utf8')) as Record<string, unknown>;
  const mode = (values.mode ?? (values.document ? 'engine' : 'manual-probe')) as Mode;
  const binary = values.binary ?? process.env.ZELTRANE_BIN ?? path.join(kRoot, 'build', 'zeltrane');
  const engine = await Engine.start({
    binary,
    mode,
    launchDocument,
    onStderr: process.env.ZELTRANE_ECHO_STDERR ? (text) => process.stderr.write(text) : undefined,
  });
  await engine.mediaReady;
  let publication: JanusPublication | null = null;
  if (values.janus) {
    publication = await publishToJanus(engine, {
      url: values.janus,
      room,
      ...(values['local-address'] ? { localAddress: values['local-address'] } : {}),
    });
    publication.on('republishing', ({ reason }) => process.stderr.write(`zeltrane-watch: Janus went away (${reason}); republishing\n`));
    publication.on('published', ({ generation }) => process.stderr.write(`zeltrane-watch: published again, generation ${generation}\n`));
    publication.on('ended', ({ reason }) => process.stderr.write(`zeltrane-watch: the Janus publication ended: ${reason}\n`));
    process.stdout.write(`zeltrane-watch: publishing into Janus room ${room} at ${values.janus}\n`);
  }
  const server = new WatchServer({
    engine,
    layout: sceneLayout(document),
    tiers: publication ? [] : tiersOf(document),
    host: values.host,
    port: Number(values.port),
    allowHosts: values['allow-host'] ?? [],
    connectTimeoutMs: connectTimeout * 1000,
    ...(publication ? { janus: { url: values.janus!, room, publication } } : {}),
  });
  const url = await server.listen();
  process.stdout.write(`zeltrane-watch: engine pid ${engine.pid} (${mode} ${launchDocument})\n`);
  // The one place the secret is shown: whoever has this address may watch and steer.
  process.stdout.write(`watch page: ${url}\n`);

  let ending = false;
  const end = async (why: string) => {
    if (ending) return;
    ending = true;
    process.stderr.write(`zeltrane-watch: ${why}; stopping\n`);
    await server.close();
    await publication?.unpublish().catch(() => {});
    const status = await engine.stop();
    process.exitCode = status.code === 0 ? 0 : 1;
  };
  process.on('SIGINT', () => void end('interrupted'));
  process.on('SIGTERM', () => void end('terminated'));
  engine.exited.then((status) => {
    if (ending) return;
    ending = true;
    process.stderr.write(`zeltrane-watch: the engine ended (${JSON.stringify(status)}):\n${engine.stderrTail()}\n`);
    void server.close().then(() => process.exit(status.code === 0 ? 0 : 1));
  });
}

main().catch((error: Error) => {
  process.stderr.write(`zeltrane-watch: ${error.message}\n`);
  process.exit(1);
});

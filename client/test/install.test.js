// `npm install /path/to/zeltrane/client` into a clean host folder from a clean copy of the
// client (its files as git would check them out: no node_modules, no dist), nothing built
// beforehand, both ways npm installs a folder: linked (npm's default) and copied
// (--install-links). The host then loads the package, its runtime dependency and its types,
// and has the watch command. Uses the npm registry through npm's cache where it can; every
// npm run is bounded in time.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const kClient = path.resolve(__dirname, '..');

// The client's tracked files as they are in the working tree (what a fresh clone holds, with
// this checkout's changes).
function cleanCopy(into) {
  const listed = spawnSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard', '.'], { cwd: kClient, encoding: 'utf8' });
  assert.equal(listed.status, 0, listed.stderr);
  const target = path.join(into, 'zeltrane', 'client');
  for (const file of listed.stdout.split('\0').filter(Boolean)) {
    if (!fs.existsSync(path.join(kClient, file))) continue; // deleted in the working tree
    fs.mkdirSync(path.dirname(path.join(target, file)), { recursive: true });
    fs.copyFileSync(path.join(kClient, file), path.join(target, file));
  }
  assert.equal(fs.existsSync(path.join(target, 'node_modules')), false);
  assert.equal(fs.existsSync(path.join(target, 'dist')), false);
  return target;
}

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8', timeout: 600000, env: { ...process.env, npm_config_update_notifier: 'false' } });
  return { status: result.status, output: `${result.stdout}\n${result.stderr}`, error: result.error };
}

const kHostCheck = `
const client = require('zeltrane-client');
const ws = require(require.resolve('ws', { paths: [require.resolve('zeltrane-client')] }));
console.log(JSON.stringify({
  engine: typeof client.Engine.start,
  janus: typeof client.publishToJanus,
  ws: typeof ws.WebSocketServer,
  types: require('node:fs').existsSync(require.resolve('zeltrane-client').replace(/index\\.js$/, 'index.d.ts')),
}));
`;

test('npm install of the client folder works from a clean copy into a clean host', { timeout: 1300000 }, async (t) => {
  const cases = [
    { how: 'linked (npm default)', flags: [] },
    { how: 'copied (--install-links)', flags: ['--install-links'] },
  ];
  for (const { how, flags } of cases) {
    await t.test(how, () => {
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-install-'));
      t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
      const client = cleanCopy(folder);
      const host = path.join(folder, 'host');
      fs.mkdirSync(host);
      fs.writeFileSync(path.join(host, 'package.json'), JSON.stringify({ name: 'host', version: '1.0.0', private: true }));
      const installed = run('npm', ['install', client, ...flags, '--prefer-offline', '--no-audit', '--no-fund'], host);
      assert.equal(installed.status, 0, `npm install ${how}: ${installed.error ?? ''}${installed.output}`);
      const checked = run(process.execPath, ['-e', kHostCheck], host);
      assert.equal(checked.status, 0, checked.output);
      assert.deepEqual(JSON.parse(checked.output.trim().split('\n')[0]), { engine: 'function', janus: 'function', ws: 'function', types: true });
      assert.ok(fs.existsSync(path.join(host, 'node_modules', '.bin', 'zeltrane-watch')), 'the watch command is installed');
      const recorded = JSON.parse(fs.readFileSync(path.join(host, 'package.json'), 'utf8'));
      assert.ok(recorded.dependencies?.['zeltrane-client'], JSON.stringify(recorded));
    });
  }
});

#!/usr/bin/env node
// npm's "prepare" for this package: builds dist/ with the TypeScript compiler. npm runs it in
// the package's own folder also when a host installs the folder (`npm install /path/to/client`),
// and then installs none of the folder's own dependencies there (a folder outside the host is
// only linked; with --install-links it is packed from here). So when the compiler or `ws` is
// missing here, the folder first installs its dependencies from its lock file, build tools
// included, with scripts off so that this script does not run again inside it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const here = path.resolve(__dirname, '..');

function present(name) {
  try {
    require.resolve(`${name}/package.json`, { paths: [here] });
    return true;
  } catch {
    return false;
  }
}

function newest(entry) {
  const stat = fs.statSync(entry);
  if (!stat.isDirectory()) return stat.mtimeMs;
  return Math.max(stat.mtimeMs, ...fs.readdirSync(entry).map((name) => newest(path.join(entry, name))));
}

function run(command, args, env = process.env) {
  const result = spawnSync(command, args, { cwd: here, stdio: 'inherit', env, shell: process.platform === 'win32' });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (!['typescript', '@types/node', '@types/ws', 'ws'].every(present)) {
  // The host's npm passes its settings down through npm_config_* variables; those that would
  // send this install elsewhere or leave the build tools out are not passed on.
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/^npm_config_(global|prefix|omit|include|only|production|install_links|ignore_scripts|dry_run|save.*|workspaces?|location|lockfile_version|package_lock.*)$/i.test(key)) delete env[key];
  }
  process.stderr.write(`zeltrane-client: installing its own dependencies in ${here} to build it\n`);
  run('npm', ['ci', '--ignore-scripts', '--include=dev', '--no-audit', '--no-fund', '--loglevel=error'], env);
}

const built = path.join(here, 'dist', 'index.js');
const sources = [path.join(here, 'src'), path.join(here, 'tsconfig.json'), path.join(here, 'package.json')];
if (fs.existsSync(built) && fs.statSync(built).mtimeMs >= Math.max(...sources.map(newest))) process.exit(0);
run(process.execPath, [require.resolve('typescript/bin/tsc', { paths: [here] }), '-p', 'tsconfig.json']);
fs.utimesSync(built, new Date(), new Date());

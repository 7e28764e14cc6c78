// SPDX-License-Identifier: Apache-2.0
// Builds the addon when the package is installed: node-gyp (npm's own copy) against the headers
// installed with Node and kestrove's C library as pkg-config finds it. Nothing is downloaded:
// node-gyp is given Node's directory, so it never fetches headers, and node-addon-api comes
// bundled in the package.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function fail(message) {
  process.stderr.write(`kestrove: ${message}\n`);
  process.exit(1);
}

// Node's own prefix (/usr for /usr/bin/node) holds include/node/ when the headers were
// installed with it, as Debian's and NodeSource's packages do.
const nodedir = process.env.npm_config_nodedir ||
                path.resolve(path.dirname(process.execPath), '..');
if (!fs.existsSync(path.join(nodedir, 'include', 'node', 'node_api.h'))) {
  fail(`Node's headers are not in ${path.join(nodedir, 'include', 'node')}; install them with ` +
       'Node, or name the directory that holds include/node in npm_config_nodedir ' +
       '(they are never downloaded)');
}

const pkgConfig = process.env.PKG_CONFIG || 'pkg-config';
const found = spawnSync(pkgConfig, ['--exists', '--print-errors', 'kestrove'],
                        { encoding: 'utf8' });
if (found.error || found.status !== 0) {
  fail('pkg-config cannot find kestrove\'s C library (kestrove.pc): install the Debian ' +
       'packages libkestrove0 and kestrove-dev, or add the directory holding kestrove.pc to ' +
       `PKG_CONFIG_PATH\n${found.error ? found.error.message : found.stderr}`);
}

// npm names its node-gyp in npm_config_node_gyp for install scripts; by hand, npm's copy next
// to this node.
let nodeGyp = process.env.npm_config_node_gyp;
if (!nodeGyp) {
  nodeGyp = path.resolve(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm',
                         'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
}
if (!fs.existsSync(nodeGyp)) {
  fail(`node-gyp not found at ${nodeGyp}: install from npm, or set npm_config_node_gyp`);
}

const built = spawnSync(process.execPath, [nodeGyp, 'rebuild', `--nodedir=${nodedir}`],
                        { cwd: path.resolve(__dirname, '..'), stdio: 'inherit' });
if (built.error) fail(built.error.message);
process.exit(built.status === null ? 1 : built.status);

// SPDX-License-Identifier: Apache-2.0
// Before npm pack: the repository's LICENSE goes into the package, which has no copy of its own
// in the source tree (one file, one place).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const from = path.resolve(__dirname, '..', '..', 'LICENSE');
const to = path.resolve(__dirname, '..', 'LICENSE');
if (fs.existsSync(from)) {
  fs.copyFileSync(from, to);
} else if (!fs.existsSync(to)) {
  process.stderr.write(`kestrove: no LICENSE at ${from} to pack\n`);
  process.exit(1);
}

// SPDX-License-Identifier: Apache-2.0
// What the tests share: the package under test, the tools they drive, and one set of
// credentials per test process (a key generation costs a third of a second or more).
'use strict';

const path = require('node:path');

// The package as installed from its tarball (KESTROVE_NODE_PACKAGE, set by the suite), or this
// checkout's own build.
const kestrove = require(process.env.KESTROVE_NODE_PACKAGE || path.resolve(__dirname, '..'));

// In CI a test that lacks a tool fails instead of skipping.
const requireTools = /^(1|ON|TRUE|YES)$/i.test(process.env.KESTROVE_REQUIRE_TEST_TOOLS || '');

// A tool named by the environment, or a reason to skip: (t) => skip option for node:test.
function tool(variable, what) {
  const value = process.env[variable];
  if (value) return { value, skip: false };
  if (requireTools) throw new Error(`${variable} is not set (${what})`);
  return { value: undefined, skip: `${variable} is not set (${what})` };
}

let shared;
// Alice, holding the master key, and Bob, a second user with no copy of it yet.
function fixture() {
  shared ??= (async () => {
    const [alice, bob] = await Promise.all([kestrove.newUser('alice secret'),
                                            kestrove.newUser('bob secret')]);
    const master = await kestrove.setup(alice.public);
    return { alice, bob, master, creds: kestrove.Credentials.of(alice, master) };
  })();
  return shared;
}

module.exports = { kestrove, tool, fixture };

// SPDX-License-Identifier: Apache-2.0
// Values made by the command line and by the Python package are taken here, and values made
// here are taken by them; failures carry the command line's own text.
//   KESTROVE_BINARY       the kestrove command
//   KESTROVE_PYTHON       a Python 3 that can import the Python package, found through
//   KESTROVE_PYTHONPATH   (the source tree's python/) and
//   KESTROVE_LIBRARY      (the C library it loads)
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');

const { kestrove, tool, fixture } = require('./common');
const { Credentials } = kestrove;

const binary = tool('KESTROVE_BINARY', 'the kestrove command');
const python = tool('KESTROVE_PYTHON', 'Python with the kestrove package');

// A run of the command: its output lines. Failures print "Error: ..." with status 0.
function cli(...args) {
  const run = spawnSync(binary.value, args, { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.ok(run.stdout.endsWith('\n'), run.stdout);
  return run.stdout.slice(0, -1).split('\n');
}

function py(script, input) {
  const env = { ...process.env, PYTHONDONTWRITEBYTECODE: '1' };
  if (process.env.KESTROVE_PYTHONPATH) env.PYTHONPATH = process.env.KESTROVE_PYTHONPATH;
  const run = spawnSync(python.value, ['-c', script], { encoding: 'utf8', env,
                                                        input: JSON.stringify(input ?? null) });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// Python's side in the calls that are the same in every version of its package, and base64url
// from its standard library, so that no code of this package takes part.
const pythonPrelude = `
import base64, json, sys
import kestrove
def b64(data): return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
def raw(text): return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
given = json.load(sys.stdin)
`;

test('values the command line made, taken here; and the reverse', { skip: binary.skip },
     async () => {
  const [uPri, uPub, uSalt, pHash] = cli('-mode', 'newUser', '-uPass', 'carol secret');
  const [umPri, mPub] = cli('-mode', 'setup', '-uPub', uPub);
  const [ct] = cli('-mode', 'encrypt', '-mPub', mPub, '-data', 'from the command line');
  const creds = Credentials.fromCli({ uPri, uPub, uSalt, pHash, umPri, mPub });
  const ciphertext = kestrove.fromBase64url(ct);
  assert.equal((await kestrove.decrypt('carol secret', creds, ciphertext)).toString(),
               'from the command line');
  assert.equal(await kestrove.checkPass('carol secret', pHash), true);
  const key = await kestrove.unlock('carol secret', creds);
  assert.equal((await key.decrypt(ciphertext)).toString(), 'from the command line');
  key.close();

  // Carol's password changed here; the command line opens the new seal.
  const changed = (await kestrove.changePass('carol secret', 'carol new', creds)).toCli();
  assert.deepEqual(cli('-mode', 'decrypt', '-uPass', 'carol new', '-uSalt', changed.uSalt,
                       '-uPri', changed.uPri, '-uPub', uPub, '-umPri', umPri, '-mPub', mPub,
                       '-data', ct), ['from the command line']);
  assert.deepEqual(cli('-mode', 'checkPass', '-uPass', 'carol new', '-pHash', changed.pHash),
                   ['true']);

  // Made here: a user, a master key, a ciphertext and a wrap for the command line's user.
  const { alice, bob, master, creds: aliceCreds } = await fixture();
  const row = { ...alice.toCli(), ...master.toCli() };
  const made = (await kestrove.encrypt(master.masterPublic, 'from Node.js')).toString('base64url');
  const args = ['-uSalt', row.uSalt, '-uPri', row.uPri, '-uPub', row.uPub, '-umPri', row.umPri,
                '-mPub', row.mPub];
  assert.deepEqual(cli('-mode', 'decrypt', '-uPass', 'alice secret', ...args, '-data', made),
                   ['from Node.js']);
  assert.deepEqual(cli('-mode', 'checkPass', '-uPass', 'alice secret', '-pHash', alice.hash),
                   ['true']);
  const forCarol = await kestrove.authorise('alice secret', aliceCreds,
                                            kestrove.fromBase64url(uPub));
  assert.deepEqual(cli('-mode', 'decrypt', '-uPass', 'carol secret', '-uSalt', uSalt, '-uPri',
                       uPri, '-uPub', uPub, '-umPri', kestrove.toBase64url(forCarol), '-mPub',
                       row.mPub, '-data', made), ['from Node.js']);
  // And the command line wraps Alice's master key for Bob.
  const [forBob] = cli('-mode', 'authorise', '-uPass', 'alice secret', ...args, '-nPub',
                       kestrove.toBase64url(bob.public));
  const bobCreds = Credentials.fromCli({ ...bob.toCli(), umPri: forBob, mPub: row.mPub });
  assert.equal((await kestrove.decrypt('bob secret', bobCreds, kestrove.fromBase64url(made)))
    .toString(), 'from Node.js');

  // A failure's message is the command line's error line, without "Error: ", unless a third
  // item gives the package's own: setup checks uPub's shape before the key generation, where
  // the command line keeps its older message.
  const failures = [
    [['-mode', 'decrypt', '-uPass', 'wrong', ...args, '-data', made],
     () => kestrove.decrypt('wrong', aliceCreds, kestrove.fromBase64url(made))],
    [['-mode', 'setup', '-uPub', kestrove.toBase64url(Buffer.alloc(449, 1))],
     () => kestrove.setup(Buffer.alloc(449, 1)), 'uPub is 449 bytes; a uPub is 448 bytes'],
    [['-mode', 'checkPass', '-uPass', 'x', '-pHash', '$2a$99$' + 'a'.repeat(53)],
     () => kestrove.checkPass('x', '$2a$99$' + 'a'.repeat(53))],
    [['-mode', 'changePass', '-uPass', 'wrong', '-nPass', 'x', '-uSalt', row.uSalt, '-uPri',
      row.uPri, '-uPub', row.uPub], () => kestrove.changePass('wrong', 'x', alice)],
    [['-mode', 'encrypt', '-mPub', 'AB=', '-data', 'x'],
     async () => kestrove.encrypt(kestrove.fromBase64url('AB='), 'x'),
     // The command line's text, and the note on standard base64 that the helpers add.
     'illegal base64 data at input byte 2 (values are base64url without padding: \'-\' and ' +
     '\'_\' for \'+\' and \'/\', no \'=\'; first \'=\' at byte 2)'],
  ];
  for (const [args2, call, own] of failures) {
    const [line] = cli(...args2);
    await assert.rejects(call(), (e) => {
      assert.equal(`Error: ${e.message}`, own ? `Error: ${own}` : line);
      return true;
    });
  }
  assert.deepEqual(cli('-mode', 'setup', '-uPub', kestrove.toBase64url(Buffer.alloc(449, 1))),
                   ['Error: Public key too large: 449']);
});

test('values the Python package made, taken here; and the reverse', { skip: python.skip },
     async () => {
  const made = py(`${pythonPrelude}
u = kestrove.new_user("dave secret")
m = kestrove.setup(u.public)
ct = kestrove.encrypt(m.master_public, "from Python")
print(json.dumps({"uPri": b64(u.sealed), "uPub": b64(u.public), "uSalt": b64(u.salt),
                  "pHash": u.hash, "umPri": b64(m.wrapped), "mPub": b64(m.master_public),
                  "ct": b64(ct)}))
`);
  const creds = Credentials.fromCli(made);
  const ct = kestrove.fromBase64url(made.ct);
  assert.equal((await kestrove.decrypt('dave secret', creds, ct)).toString(), 'from Python');
  assert.equal(await kestrove.checkPass('dave secret', made.pHash), true);
  const key = await kestrove.unlock('dave secret', creds);
  assert.equal((await key.decrypt(ct)).toString(), 'from Python');

  // Made here, opened there: a ciphertext for Dave's master key, a wrap of it for Alice, and
  // Dave's new seal.
  const { alice } = await fixture();
  const forAlice = await key.authorise(alice.public);
  key.close();
  const changed = await kestrove.changePass('dave secret', 'dave new', creds);
  const back = py(`${pythonPrelude}
r = given["row"]
plain = kestrove.decrypt("dave new", raw(given["uSalt"]), raw(given["uPri"]), raw(r["uPub"]),
                         raw(r["umPri"]), raw(r["mPub"]), raw(given["ct"]))
alice = kestrove.decrypt("alice secret", raw(given["alice"]["uSalt"]),
                         raw(given["alice"]["uPri"]), raw(given["alice"]["uPub"]),
                         raw(given["umPri"]), raw(r["mPub"]), raw(given["ct"]))
print(json.dumps({"plain": plain.decode(), "alice": alice.decode(),
                  "match": kestrove.check_pass("dave new", given["pHash"])}))
`, {
    row: made,
    ...changed.toCli(),
    alice: alice.toCli(),
    umPri: kestrove.toBase64url(forAlice),
    ct: (await kestrove.encrypt(creds.masterPublic, 'from Node.js')).toString('base64url'),
  });
  assert.deepEqual(back, { plain: 'from Node.js', alice: 'from Node.js', match: true });
});

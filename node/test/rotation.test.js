// SPDX-License-Identifier: Apache-2.0
// An unlocked key's rotation: rewrap onto a new master key, rotate to one; and its limits:
// unlock's options, status(), and a key that expires at its last use.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const util = require('node:util');

const { kestrove, fixture } = require('./common');
const { Credentials } = kestrove;

// One rotation of Alice's master key, shared by the tests of this file (a key generation each).
let rotated;
function rotation() {
  rotated ??= (async () => {
    const { creds } = await fixture();
    const key = await kestrove.unlock('alice secret', creds);
    const ct = await kestrove.encrypt(creds.masterPublic, 'the record');
    return { key, ct, rotation: await key.rotate(creds.public) };
  })();
  return rotated;
}

test('rotate, then rewrap every ciphertext onto the new master key', async () => {
  const { alice, bob, creds } = await fixture();
  const { key, ct, rotation: r } = await rotation();
  assert.ok(r instanceof kestrove.RotateResult);
  assert.ok(r.handle instanceof kestrove.Unlocked);
  assert.equal(r.masterPublic.length, 384);
  assert.ok(!r.masterPublic.equals(creds.masterPublic));
  assert.deepEqual(r.toCli(), { umPri: kestrove.toBase64url(r.wrapped),
                                mPub: kestrove.toBase64url(r.masterPublic) });
  assert.equal(util.inspect(r), 'RotateResult { wrapped: <448 bytes>, masterPublic: <384 bytes>, ' +
               'handle: Unlocked <open> }');

  const moved = await key.rewrap(r.masterPublic, ct);
  assert.ok(Buffer.isBuffer(moved));
  assert.equal(moved.length, 384);
  // The new master key opens it: through the new handle, and through Alice's stored values.
  const newCreds = Credentials.of(alice, r);
  assert.equal((await r.handle.decrypt(moved)).toString(), 'the record');
  assert.equal((await kestrove.decrypt('alice secret', newCreds, moved)).toString(), 'the record');
  assert.equal(key.rewrapSync(r.masterPublic, ct).length, 384);
  // The old handle is unchanged: it still opens the old ciphertexts, and not the new ones.
  assert.equal((await key.decrypt(ct)).toString(), 'the record');
  await assert.rejects(key.decrypt(moved), { name: 'BadCiphertext' });
  // The new handle authorises Bob under the new master key.
  const forBob = await r.handle.authorise(bob.public);
  const bobCreds = Credentials.of(bob, { wrapped: forBob, masterPublic: r.masterPublic });
  assert.equal((await kestrove.decrypt('bob secret', bobCreds, moved)).toString(), 'the record');

  // The synchronous rotation, from the rotated handle: a third master key.
  const again = r.handle.rotateSync(alice.public);
  assert.ok(!again.masterPublic.equals(r.masterPublic));
  const twice = again.handle.decryptSync(r.handle.rewrapSync(again.masterPublic, moved));
  assert.equal(twice.toString(), 'the record');
  again.handle.close();
});

test('rewrap and rotate: each failure, with its class and text', async () => {
  const { alice, creds } = await fixture();
  const { key, ct, rotation: r } = await rotation();
  const closed = await kestrove.unlock('alice secret', creds);
  closed.close();
  const underNew = await kestrove.encrypt(r.masterPublic, 'x');
  const cases = [
    ['InvalidArgument', 'no unlocked key', () => closed.rewrap(r.masterPublic, ct),
     () => closed.rewrapSync(r.masterPublic, ct)],
    ['InvalidArgument', 'no unlocked key', () => closed.rotate(alice.public),
     () => closed.rotateSync(alice.public)],
    // A ciphertext of another master key, and bytes that are no ciphertext at all.
    ['BadCiphertext', 'decryption error', () => key.rewrap(r.masterPublic, underNew),
     () => key.rewrapSync(r.masterPublic, underNew)],
    ['BadCiphertext', 'decryption error', () => key.rewrap(r.masterPublic, Buffer.alloc(384, 7)),
     () => key.rewrapSync(r.masterPublic, Buffer.alloc(384, 7))],
    ['InvalidInput', 'mPub is 449 bytes; an mPub is 384 bytes',
     () => key.rewrap(Buffer.alloc(449, 1), ct), () => key.rewrapSync(Buffer.alloc(449, 1), ct)],
    // A user's key is no target.
    ['InvalidInput', 'mPub is 448 bytes, the size of a uPub', () => key.rewrap(alice.public, ct),
     () => key.rewrapSync(alice.public, ct)],
    ['InvalidArgument', 'target: no unlocked key', () => key.rewrapTo(closed, ct),
     () => key.rewrapToSync(closed, ct)],
    ['InvalidInput', 'Public key too large: 449', () => key.rotate(Buffer.alloc(449, 1)),
     () => key.rotateSync(Buffer.alloc(449, 1))],
  ];
  for (const [name, message, call, syncCall] of cases) {
    await assert.rejects(call(), { name, message });
    assert.throws(syncCall, { name, message });
  }
  // Wrong argument types are TypeErrors naming the argument, rejected by the Promise forms.
  await assert.rejects(key.rewrap('mPub', ct), { name: 'TypeError', message: /^masterPublic must/ });
  assert.throws(() => key.rewrapSync(r.masterPublic, [1]), { name: 'TypeError',
                                                              message: /^ciphertext must/ });
  await assert.rejects(key.rotate(), { name: 'TypeError', message: /^publicKey must/ });
  await assert.rejects(key.rewrapTo(r.masterPublic, ct), { name: 'TypeError',
                                                           message: /^target must/ });
  assert.throws(() => key.rewrapToSync({}, ct), { name: 'TypeError', message: /^target must/ });
});

test('rewrapTo: to the key of a handle, which spends none of its uses', async () => {
  const { creds } = await fixture();
  const { key, ct } = await rotation();
  const target = await kestrove.unlock('alice secret', creds, { maxUses: 2 });
  const moved = await key.rewrapTo(target, ct);
  assert.equal(target.status().usesLeft, 2);
  assert.equal((await target.decrypt(moved)).toString(), 'the record');
  assert.equal(target.decryptSync(key.rewrapToSync(target, ct)).toString(), 'the record');
  await assert.rejects(key.rewrapTo(target, ct), { name: 'HandleExpired',
                                                  message: 'target: unlocked key expired: no uses left' });
  target.close();
});

test('a tiny forged key gets one answer whatever the seal holds', async () => {
  const { creds } = await fixture();
  const { ct } = await rotation();
  const forged = [[Buffer.from([5]), creds.masterPublic], [creds.public, Buffer.from([1, 1])]];
  const answers = forged.map(() => new Set());
  for (let bit = -1; bit < 128; bit += 1) {
    const sealed = Buffer.from(creds.sealed);
    if (bit >= 0) sealed[sealed.length - 16 + (bit >> 3)] ^= 1 << (bit & 7);
    forged.forEach(([pub, mpub], i) => {
      const c = new Credentials({ salt: creds.salt, sealed, public: pub, wrapped: creds.wrapped,
                                  masterPublic: mpub });
      try {
        kestrove.decryptSync('alice secret', c, ct);
        answers[i].add('ok');
      } catch (e) {
        answers[i].add(`${e.reason}: ${e.message}`);
      }
    });
  }
  assert.deepEqual(answers.map((a) => [...a]),
                   [['invalid_input: uPub is 1 bytes; a uPub is 448 bytes'],
                    ['invalid_input: mPub is 2 bytes; an mPub is 384 bytes']]);
});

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
    ['InvalidInput', 'Public key too large: 449', () => key.rewrap(Buffer.alloc(449, 1), ct),
     () => key.rewrapSync(Buffer.alloc(449, 1), ct)],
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
});

test('limits: status() counts down, and the last use wipes the key', async () => {
  const { bob, creds } = await fixture();
  const { ct, rotation: r } = await rotation();
  const key = await kestrove.unlock('alice secret', creds, { maxUses: 3, idleSeconds: 3600 });
  const limited = (status) => Object.keys(status).sort().join(' ');
  assert.equal(limited(key.status()), 'ageSecondsLeft expired idleSecondsLeft usesLeft');
  const first = key.status();
  assert.equal(first.usesLeft, 3);
  assert.equal(first.ageSecondsLeft, null);
  assert.equal(first.expired, false);
  assert.ok(first.idleSecondsLeft > 0 && first.idleSecondsLeft <= 3600, first.idleSecondsLeft);

  assert.equal((await key.decrypt(ct)).toString(), 'the record');
  assert.equal(key.status().usesLeft, 2);
  // A malformed master public key is refused before a use is spent; a rotation spends none.
  await assert.rejects(key.rewrap(Buffer.alloc(449, 1), ct), { name: 'InvalidInput' });
  const fresh = await key.rotate(creds.public);
  assert.equal(key.status().usesLeft, 2);
  // The rotated handle has the same limits, counted afresh.
  assert.equal(fresh.handle.status().usesLeft, 3);
  assert.ok(fresh.handle.status().idleSecondsLeft > 0);
  fresh.handle.close();
  // A failed use is a use.
  await assert.rejects(key.decrypt(Buffer.alloc(384, 7)), { name: 'BadCiphertext' });
  assert.equal(key.status().usesLeft, 1);
  assert.equal((await key.rewrap(r.masterPublic, ct)).length, 384);
  assert.deepEqual(key.status(), { usesLeft: 0, idleSecondsLeft: key.status().idleSecondsLeft,
                                   ageSecondsLeft: null, expired: true });

  const expired = [() => key.decrypt(ct), () => key.authorise(bob.public),
                   () => key.rewrap(r.masterPublic, ct), () => key.rotate(creds.public)];
  for (const call of expired) {
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof kestrove.HandleExpired, e.stack);
      assert.ok(e instanceof kestrove.KestroveError);
      assert.equal(e.name, 'HandleExpired');
      assert.equal(e.reason, 'handle_expired');
      return true;
    });
  }
  assert.throws(() => key.decryptSync(ct), kestrove.HandleExpired);
  // Expired is not closed: status() still answers, until close().
  assert.equal(key.closed, false);
  assert.equal(key.status().expired, true);
  key.close();
  assert.throws(() => key.status(), { name: 'InvalidArgument', message: 'no unlocked key' });

  // A key without limits has none to show; the age limit shows as the idle one does.
  const free = kestrove.unlockSync('alice secret', creds, { maxAgeSeconds: 60, maxUses: null });
  const status = free.status();
  assert.equal(status.usesLeft, null);
  assert.equal(status.idleSecondsLeft, null);
  assert.ok(status.ageSecondsLeft > 0 && status.ageSecondsLeft <= 60, status.ageSecondsLeft);
  free.close();
  const { key: plain } = await rotation();
  assert.deepEqual(plain.status(), { usesLeft: null, idleSecondsLeft: null, ageSecondsLeft: null,
                                     expired: false });
});

test('unlock\'s options: a misspelt or out-of-range limit is refused before any work',
     async () => {
  const { creds } = await fixture();
  const cases = [
    [{ maxuses: 2 }, TypeError,
     /^options has an unknown option "maxuses" \(did you mean "maxUses"\?\); the known options are: maxUses, idleSeconds, maxAgeSeconds$/],
    [{ maxUses: 2, ttl: 5 }, TypeError, /^options has an unknown option "ttl"; /],
    ['maxUses=2', TypeError, /^options must be an object, not string$/],
    [{ maxUses: '2' }, TypeError, /^options.maxUses must be a number, not string$/],
    [{ idleSeconds: 0 }, RangeError, /^options.idleSeconds must be a whole number from 1 to 4294967295, or absent for no limit, not 0$/],
    [{ maxUses: 1.5 }, RangeError, /^options.maxUses must be a whole number from 1 /],
    [{ maxAgeSeconds: 2 ** 32 }, RangeError, /^options.maxAgeSeconds must be /],
    [{ maxUses: -1 }, RangeError, /^options.maxUses must be /],
  ];
  for (const [options, type, message] of cases) {
    const check = (e) => {
      assert.ok(e instanceof type, e.stack);
      assert.match(e.message, message);
      return true;
    };
    await assert.rejects(kestrove.unlock('alice secret', creds, options), check);
    assert.throws(() => kestrove.unlockSync('alice secret', creds, options), check);
  }
});

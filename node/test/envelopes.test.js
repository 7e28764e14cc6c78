// SPDX-License-Identifier: Apache-2.0
// Key IDs and envelopes: keyId, envelopeKeyId, envelopeEncrypt and envelopeDecrypt, and an
// unlocked key's envelopeDecrypt, envelopeRewrap and envelopeRekey, Promise and Sync forms.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { kestrove, fixture } = require('./common');

test('key IDs name a key by its role and modulus', async () => {
  const { alice, master } = await fixture();
  const id = await kestrove.keyId(master.masterPublic);
  assert.match(id, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(kestrove.keyIdSync(Buffer.concat([Buffer.alloc(2), master.masterPublic])), id);
  assert.notEqual(kestrove.keyIdSync(alice.public), id);
  await assert.rejects(kestrove.keyId(Buffer.alloc(100, 1)), {
    name: 'InvalidInput',
    message: 'not a kestrove public key: 100 bytes without leading zeros (an mPub is 384, a ' +
             'uPub 448)',
  });
  await assert.rejects(kestrove.keyId('text'), { name: 'TypeError' });
});

test('an envelope opens with the credentials and with an unlocked key, in its context', async () => {
  const { creds } = await fixture();
  const data = Buffer.alloc(100000, 7);
  const sealed = await kestrove.envelopeEncrypt(creds.masterPublic, data, { context: 'row 9' });
  assert.equal(sealed.length, data.length + 502);
  assert.equal(await kestrove.envelopeKeyId(sealed), kestrove.keyIdSync(creds.masterPublic));
  assert.ok((await kestrove.envelopeDecrypt('alice secret', creds, sealed,
                                            { context: Buffer.from('row 9') })).equals(data));
  await assert.rejects(kestrove.envelopeDecrypt('alice secret', creds, sealed),
                       { name: 'BadCiphertext', message: 'decryption error' });
  await assert.rejects(kestrove.envelopeDecrypt('wrong', creds, sealed, { context: 'row 9' }),
                       { name: 'WrongPassword' });
  assert.throws(() => kestrove.envelopeEncryptSync(creds.masterPublic, 'x', { contex: 'a' }),
                { name: 'TypeError', message: /unknown option "contex"/ });
  const key = await kestrove.unlock('alice secret', creds);
  assert.ok(key.envelopeDecryptSync(sealed, { context: 'row 9' }).equals(data));
  const changed = Buffer.from(sealed);
  changed[changed.length - 1] ^= 1;
  await assert.rejects(key.envelopeDecrypt(changed, { context: 'row 9' }),
                       { name: 'BadCiphertext' });
  key.close();
});

test('rewrap and re-key move an envelope to a new master key', async () => {
  const { creds } = await fixture();
  const key = await kestrove.unlock('alice secret', creds);
  const r = await key.rotate(creds.public);
  const sealed = kestrove.envelopeEncryptSync(creds.masterPublic, 'the record');
  const moved = await key.envelopeRewrap(r.masterPublic, sealed);
  assert.equal(kestrove.envelopeKeyIdSync(moved), kestrove.keyIdSync(r.masterPublic));
  assert.ok(moved.subarray(-26).equals(sealed.subarray(-26)));  // body and tag untouched
  assert.equal((await r.handle.envelopeDecrypt(moved)).toString(), 'the record');
  await assert.rejects(key.envelopeDecrypt(moved), { name: 'BadCiphertext' });
  const fresh = key.envelopeRekeySync(r.masterPublic, sealed);
  assert.ok(!fresh.subarray(-26).equals(sealed.subarray(-26)));
  assert.equal(r.handle.envelopeDecryptSync(fresh).toString(), 'the record');
  assert.throws(() => key.envelopeRewrapSync(creds.public, sealed),
                { name: 'InvalidInput', message: 'mPub is 448 bytes, the size of a uPub' });
  r.handle.close();
  key.close();
});

test('plain ciphertexts and envelopes are not taken for each other', async () => {
  const { creds } = await fixture();
  const plain = await kestrove.encrypt(creds.masterPublic, 'plain');
  const sealed = await kestrove.envelopeEncrypt(creds.masterPublic, 'sealed');
  await assert.rejects(kestrove.envelopeDecrypt('alice secret', creds, plain), {
    name: 'InvalidInput', message: 'a plain ciphertext, not an envelope: open it with decrypt',
  });
  await assert.rejects(kestrove.decrypt('alice secret', creds, sealed), {
    name: 'InvalidInput', message: 'an envelope, not a plain ciphertext: open it as an envelope',
  });
});

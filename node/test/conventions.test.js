// SPDX-License-Identifier: Apache-2.0
// Node's conventions, as an application relies on them: an options object with a misspelt name
// is an error that lists the right ones, and a Promise where a value belongs (a call left
// un-awaited) says so. (That the Promise functions reject, never throw, is in api.test.js, with
// every wrong argument type.)
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { kestrove, fixture } = require('./common');
const { Credentials } = kestrove;

test('an unknown option name is a TypeError that lists the known ones', async () => {
  const { alice } = await fixture();
  const cases = [
    // [options, the name reported, its near miss or null]
    [{ maxcost: 4 }, 'maxcost', 'maxCost'],
    [{ MaxCost: 4 }, 'MaxCost', 'maxCost'],
    [{ maxCost: 12, limit: 4 }, 'limit', null],
    [{ cost: undefined }, 'cost', null],
  ];
  for (const [options, name, near] of cases) {
    const check = (e) => {
      assert.ok(e instanceof TypeError, e.stack);
      assert.ok(e.message.startsWith(`options has an unknown option "${name}"`), e.message);
      assert.ok(e.message.endsWith('the known options are: maxCost'), e.message);
      assert.equal(e.message.includes('did you mean'), near !== null, e.message);
      if (near) assert.ok(e.message.includes(`(did you mean "${near}"?)`), e.message);
      return true;
    };
    await assert.rejects(kestrove.checkPass('alice secret', alice.hash, options), check);
    assert.throws(() => kestrove.checkPassSync('alice secret', alice.hash, options), check);
  }
  // The known name alone, or an empty object, is taken.
  assert.equal(await kestrove.checkPass('alice secret', alice.hash, { maxCost: 10 }), true);
  assert.equal(await kestrove.checkPass('alice secret', alice.hash, {}), true);
});

test('a Promise where a value belongs: "did you forget await?"', async () => {
  const { alice, master, creds } = await fixture();
  const ct = await kestrove.encrypt(master.masterPublic, 'x');
  const key = await kestrove.unlock('alice secret', creds);
  // A real slip: the Promise of one of our own calls, passed on un-awaited.
  const pending = kestrove.encrypt(master.masterPublic, 'y');
  const later = Promise.resolve(ct);
  const thenable = { then(resolve) { resolve(ct); } };
  // [the argument named, the Promise call or null, its Sync twin or plain call]
  const cases = [
    ['publicKey', () => kestrove.setup(later), () => kestrove.setupSync(later)],
    ['masterPublic', () => kestrove.encrypt(later, 'x'), () => kestrove.encryptSync(later, 'x')],
    ['data', () => kestrove.encrypt(master.masterPublic, later),
     () => kestrove.encryptSync(master.masterPublic, later)],
    ['ciphertext', () => kestrove.decrypt('alice secret', creds, pending),
     () => kestrove.decryptSync('alice secret', creds, pending)],
    ['ciphertext', () => kestrove.decrypt('alice secret', creds, thenable),
     () => kestrove.decryptSync('alice secret', creds, thenable)],
    ['credentials', () => kestrove.unlock('alice secret', Promise.resolve(creds)),
     () => kestrove.unlockSync('alice secret', Promise.resolve(creds))],
    ['password', () => kestrove.newUser(Promise.resolve('p')),
     () => kestrove.newUserSync(Promise.resolve('p'))],
    ['hash', () => kestrove.checkPass('x', Promise.resolve(alice.hash)),
     () => kestrove.checkPassSync('x', Promise.resolve(alice.hash))],
    ['user', () => kestrove.changePass('x', 'y', Promise.resolve(alice)),
     () => kestrove.changePassSync('x', 'y', Promise.resolve(alice))],
    ['newPublic', () => key.authorise(later), () => key.authoriseSync(later)],
    ['ciphertext', () => key.decrypt(later), () => key.decryptSync(later)],
    ['user', null, () => Credentials.of(Promise.resolve(alice), master)],
    ['master', null, () => Credentials.of(alice, Promise.resolve(master))],
    ['Credentials.wrapped', null, () => new Credentials({ ...creds, wrapped: later })],
    ['data', null, () => kestrove.toBase64url(later)],
    ['text', null, () => kestrove.fromBase64url(Promise.resolve('AAAA'))],
  ];
  for (const [name, call, syncCall] of cases) {
    const check = (e) => {
      assert.ok(e instanceof TypeError, e.stack);
      assert.ok(e.message.startsWith(`${name} must be`), e.message);
      assert.ok(e.message.endsWith('not Promise (did you forget await?)') ||
                e.message.endsWith('not Object (did you forget await?)'), e.message);
      return true;
    };
    if (call) await assert.rejects(call(), check);
    assert.throws(syncCall, check);
  }
  // A value that is no Promise gets no such hint.
  await assert.rejects(kestrove.setup({}), (e) => !e.message.includes('await'));
  await pending;
  key.close();
});

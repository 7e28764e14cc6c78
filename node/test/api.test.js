// SPDX-License-Identifier: Apache-2.0
// The package's interface: a whole cycle, Promise and Sync alike; records and the command
// line's encoding; a failure of every reason, with its class and text; wrong argument types.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const util = require('node:util');
const vm = require('node:vm');

const { kestrove, fixture } = require('./common');
const { Credentials } = kestrove;

const secret = 'the launch code is 0000';

test('a whole cycle through the Promises', async () => {
  const { alice, bob, master, creds } = await fixture();
  assert.equal(kestrove.libraryVersion(), require('../package.json').version);
  assert.equal(alice.public.length, 448);
  assert.equal(alice.salt.length, 16);
  assert.match(alice.hash, /^\$2a\$10\$[./A-Za-z0-9]{53}$/);
  assert.equal(master.masterPublic.length, 384);
  assert.equal(await kestrove.checkPass('alice secret', alice.hash), true);
  assert.equal(await kestrove.checkPass('alice secret!', alice.hash), false);

  const ct = await kestrove.encrypt(master.masterPublic, secret);
  assert.ok(Buffer.isBuffer(ct));
  assert.equal(ct.length, 384);
  assert.equal((await kestrove.decrypt('alice secret', creds, ct)).toString(), secret);

  // Bob, authorised by Alice, decrypts with his own copy.
  const bobCreds = Credentials.of(bob, { wrapped: await kestrove.authorise('alice secret', creds,
                                                                          bob.public),
                                         masterPublic: master.masterPublic });
  assert.equal((await kestrove.decrypt('bob secret', bobCreds, ct)).toString(), secret);

  // Alice changes her password; her wrapped copy stays valid.
  const changed = await kestrove.changePass('alice secret', 'alice new', alice);
  assert.equal(await kestrove.checkPass('alice new', changed.hash), true);
  const renewed = new Credentials({ ...creds, sealed: changed.sealed, salt: changed.salt });
  assert.equal((await kestrove.decrypt('alice new', renewed, ct)).toString(), secret);

  const key = await kestrove.unlock('alice new', renewed);
  assert.equal((await key.decrypt(ct)).toString(), secret);
  const carol = Credentials.of(bob, { wrapped: await key.authorise(bob.public),
                                      masterPublic: master.masterPublic });
  assert.equal((await kestrove.decrypt('bob secret', carol, ct)).toString(), secret);
  key.close();
});

test('a whole cycle through the Sync twins, with Buffers and Uint8Arrays', async () => {
  const { bob, master, creds } = await fixture();
  const data = new Uint8Array([0, 1, 2, 255, 0]);  // bytes, a zero byte inside
  const ct = kestrove.encryptSync(new Uint8Array(master.masterPublic), data);
  assert.deepEqual(kestrove.decryptSync(Buffer.from('alice secret'), creds, ct),
                   Buffer.from(data));
  assert.equal(kestrove.checkPassSync(Buffer.from('bob secret'), bob.hash), true);
  const key = kestrove.unlockSync('alice secret', creds);
  assert.deepEqual(key.decryptSync(ct), Buffer.from(data));
  const wrapped = key.authoriseSync(bob.public);
  const again = kestrove.authoriseSync('alice secret', creds, bob.public);
  // Each wrap is fresh (OAEP is randomised); both open for Bob.
  assert.notDeepEqual(wrapped, again);
  for (const w of [wrapped, again]) {
    const bobCreds = Credentials.of(bob, { wrapped: w, masterPublic: master.masterPublic });
    assert.deepEqual(kestrove.decryptSync('bob secret', bobCreds, ct), Buffer.from(data));
  }
  const changed = kestrove.changePassSync('bob secret', '', bob);
  assert.equal(kestrove.checkPassSync('', changed.hash), true);
  key.close();
  // An empty plaintext, and the most encrypt takes.
  for (const size of [0, 326]) {
    const plain = Buffer.alloc(size, 'x');
    assert.deepEqual(kestrove.decryptSync('alice secret', creds,
                                          kestrove.encryptSync(master.masterPublic, plain)),
                     plain);
  }
  const newcomer = kestrove.newUserSync('');
  assert.equal(newcomer.public.length, 448);
  assert.equal(kestrove.setupSync(newcomer.public).masterPublic.length, 384);
});

test('passwords and data: a string is its UTF-8 bytes; a lone surrogate is refused',
     async () => {
  const { master } = await fixture();
  const text = 'pâté 🔑';
  const ct = await kestrove.encrypt(master.masterPublic, text);
  const { creds } = await fixture();
  assert.deepEqual(await kestrove.decrypt('alice secret', creds, ct), Buffer.from(text, 'utf8'));
  for (const [bad, at] of [['ab\ud800', 2], ['\udc00x', 0], ['🔑\ud83d', 2]]) {
    const message = `data is not valid text: surrogates not allowed at position ${at}`;
    await assert.rejects(kestrove.encrypt(master.masterPublic, bad),
                         { name: 'InvalidInput', reason: 'invalid_input', message });
    assert.throws(() => kestrove.encryptSync(master.masterPublic, bad), { message });
  }
  await assert.rejects(kestrove.checkPass('x\udfff', '$2a$10$'),
                       { name: 'InvalidInput', message: /^password is not valid text/ });
});

test('records: the command line\'s names and base64url, lengths only when shown', async () => {
  const { alice, master, creds } = await fixture();
  const row = { ...alice.toCli(), ...master.toCli() };
  assert.deepEqual(Object.keys(row), ['uPri', 'uPub', 'uSalt', 'pHash', 'umPri', 'mPub']);
  assert.equal(row.uPub, alice.public.toString('base64url'));
  assert.equal(row.pHash, alice.hash);
  // A stored row, as JSON gives it back; pHash and anything else are ignored.
  const read = Credentials.fromCli({ ...JSON.parse(JSON.stringify(row)), note: 1 });
  assert.ok(read.equals(creds));
  assert.deepEqual(read.toCli(), { uPri: row.uPri, uPub: row.uPub, uSalt: row.uSalt,
                                   umPri: row.umPri, mPub: row.mPub });
  assert.ok(Object.isFrozen(read));
  assert.equal(read.equals(new Credentials({ ...creds, salt: Buffer.alloc(16) })), false);
  assert.equal(read.equals({ ...creds }), false);

  const changed = kestrove.changePassSync('alice secret', 'x', alice);
  assert.deepEqual(Object.keys(changed.toCli()), ['uSalt', 'uPri', 'pHash']);
  assert.equal(changed.toCli().uPri, kestrove.toBase64url(changed.sealed));

  // Nothing shown in a log holds a byte of a sealed key, salt, wrapped key or hash.
  for (const value of [alice, master, creds, changed]) {
    const shown = util.inspect(value);
    assert.match(shown, /<16 bytes>|<384 bytes>/);
    for (const field of ['sealed', 'salt', 'wrapped']) {
      if (value[field]) {
        assert.ok(!shown.includes(value[field].toString('hex').slice(0, 8)), shown);
      }
    }
    if (value.hash) assert.ok(!shown.includes(value.hash.slice(7)), shown);
  }
  assert.equal(util.inspect(creds), 'Credentials { salt: <16 bytes>, sealed: <464 bytes>, ' +
               'public: <448 bytes>, wrapped: <448 bytes>, masterPublic: <384 bytes> }');
});

// What the helpers add to the command line's text for standard base64 or padding.
const note = (where) => " (values are base64url without padding: '-' and '_' for '+' and '/', " +
  `no '='; first ${where})`;

test('fromCli and fromBase64url refuse what the command line refuses', () => {
  const good = { uSalt: 'AAAA', uPri: 'AAAA', uPub: 'AAAA', umPri: 'AAAA', mPub: 'AAAA' };
  const cases = [
    [{ ...good, umPri: undefined }, 'missing umPri'],
    [{ ...good, uPub: 12 }, 'uPub: base64url text expected, not number'],
    [{ ...good, uSalt: 'AB=' },
     'uSalt: illegal base64 data at input byte 2' + note("'=' at byte 2")],
    [{ ...good, mPub: 'AA+A' }, 'mPub: illegal base64 data at input byte 2' + note("'+' at byte 2")],
    [{ ...good, uPri: 'A.A/' }, 'uPri: illegal base64 data at input byte 1' + note("'/' at byte 3")],
  ];
  for (const [values, message] of cases) {
    assert.throws(() => Credentials.fromCli(values),
                  { name: 'InvalidInput', reason: 'invalid_input', message });
  }
  assert.throws(() => Credentials.fromCli('uSalt=AAAA'), TypeError);
  // CR and LF are skipped, as in the command line's options.
  assert.deepEqual(kestrove.fromBase64url('AA\r\nBB'), Buffer.from([0, 0, 65]));
  assert.deepEqual(kestrove.fromBase64url(''), Buffer.alloc(0));
  assert.throws(() => kestrove.fromBase64url('A'),
                { name: 'InvalidInput', message: 'illegal base64 data at input byte 0' });
  assert.equal(kestrove.toBase64url(Buffer.from([251, 255])), '-_8');
});

test('every reason: its class, its reason and the command line\'s text', async () => {
  const { alice, bob, master, creds } = await fixture();
  const ct = await kestrove.encrypt(master.masterPublic, secret);
  // Alice's seal with a copy of the master key wrapped for Bob: the seal opens, the wrap does
  // not.
  const bobsCopy = await kestrove.authorise('alice secret', creds, bob.public);
  const crossed = new Credentials({ ...creds, wrapped: bobsCopy });
  const otherMaster = await kestrove.setup(alice.public);
  const closed = await kestrove.unlock('alice secret', creds);
  closed.close();
  const costly = alice.hash.replace('$10$', '$12$');
  const cases = [
    ['WrongPassword', 'decryption error', () => kestrove.decrypt('wrong', creds, ct)],
    ['WrongPassword', 'decryption error', () => kestrove.unlock('wrong', creds)],
    ['WrongPassword', 'incorrect password', () => kestrove.changePass('wrong', 'x', alice)],
    ['MismatchedCredentials', 'decryption error',
     () => kestrove.decrypt('alice secret', crossed, ct)],
    ['MismatchedCredentials', 'decryption error',
     () => kestrove.unlock('alice secret', crossed)],
    ['BadCiphertext', 'decryption error',
     () => kestrove.decrypt('alice secret', creds, Buffer.alloc(384, 7))],
    ['BadCiphertext', 'decryption error',
     async () => (await kestrove.unlock('alice secret',
                                        Credentials.of(alice, otherMaster))).decrypt(ct)],
    ['InvalidInput', 'uPub is 449 bytes; a uPub is 448 bytes',
     () => kestrove.setup(Buffer.alloc(449, 1))],
    ['InvalidInput', 'message too long for RSA key size',
     () => kestrove.encrypt(master.masterPublic, Buffer.alloc(327))],
    ['InvalidInput', 'bcrypt: hash too short', () => kestrove.checkPass('x', '$2a$10$abc')],
    ['CostTooHigh', 'bcrypt: cost 12 above the limit 11',
     () => kestrove.checkPass('x', costly, { maxCost: 11 })],
    ['InvalidArgument', 'no unlocked key', () => closed.decrypt(ct)],
    ['InvalidArgument', 'no unlocked key', () => closed.authorise(bob.public)],
  ];
  for (const [name, message, call] of cases) {
    const reason = name.replace(/(?<=.)([A-Z])/g, '_$1').toLowerCase();
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof kestrove[name], `${message}: ${e.stack}`);
      assert.ok(e instanceof kestrove.KestroveError);
      assert.ok(e instanceof Error);
      assert.deepEqual({ name: e.name, reason: e.reason, message: e.message },
                       { name, reason, message });
      return true;
    });
  }
  // The Sync twins throw the same errors.
  assert.throws(() => kestrove.decryptSync('wrong', creds, ct), kestrove.WrongPassword);
  assert.throws(() => closed.decryptSync(ct), { name: 'InvalidArgument' });
  assert.throws(() => kestrove.checkPassSync('x', costly, { maxCost: 11 }), kestrove.CostTooHigh);
  // A cost within the limit runs.
  assert.equal(await kestrove.checkPass('alice secret', alice.hash, { maxCost: 10 }), true);

  // The reasons no call here can bring about: their classes still stand ready.
  for (const [name, reason] of [['InternalError', 'internal_error'], ['NoMemory', 'no_memory'],
                                ['UnsafeHost', 'unsafe_host']]) {
    const e = new kestrove[name]('x');
    assert.deepEqual([e.name, e.reason, e instanceof kestrove.KestroveError], [name, reason, true]);
  }
});

// A wrong argument's error: a TypeError whose message starts with the argument's name.
function namesArgument(name) {
  return (e) => {
    assert.ok(e instanceof TypeError, `${name}: ${e.stack}`);
    assert.ok(e.message.startsWith(`${name} must be`) || e.message.startsWith(`${name} takes`),
              e.message);
    return true;
  };
}

// What a call did before it returned: threw, or returned a value.
function outcomeOf(call) {
  try {
    return { value: call() };
  } catch (e) {
    return { thrown: e };
  }
}

test('wrong argument types: a TypeError naming the argument, rejected by the Promise ' +
     'functions and thrown by their Sync twins', async () => {
  const { alice, master, creds } = await fixture();
  const ct = kestrove.encryptSync(master.masterPublic, 'x');
  const key = kestrove.unlockSync('alice secret', creds);
  // A Buffer or Uint8Array from another realm is one too.
  const foreign = vm.runInNewContext('new Uint8Array(384)');
  await assert.rejects(kestrove.decrypt('alice secret', creds, foreign), kestrove.BadCiphertext);
  // [the argument named, the object, the Promise function (its twin is name + 'Sync'), args]
  const cases = [
    ['password', kestrove, 'newUser', [undefined]],
    ['password', kestrove, 'newUser', [['a']]],
    ['publicKey', kestrove, 'setup', [alice.toCli().uPub]],
    ['publicKey', kestrove, 'setup', [new Uint16Array(224)]],
    ['hash', kestrove, 'checkPass', ['x', Buffer.from(alice.hash)]],
    ['options', kestrove, 'checkPass', ['x', alice.hash, 10]],
    ['options.maxCost', kestrove, 'checkPass', ['x', alice.hash, { maxCost: '10' }]],
    ['credentials', kestrove, 'decrypt', ['x', { ...creds }, ct]],
    ['credentials', kestrove, 'unlock', ['x', null]],
    ['credentials', kestrove, 'authorise', ['x', alice, alice.public]],
    ['newPublic', kestrove, 'authorise', ['x', creds, null]],
    ['ciphertext', kestrove, 'decrypt', ['x', creds, ct.toString('base64url')]],
    ['ciphertext', key, 'decrypt', [[1, 2]]],
    ['newPublic', key, 'authorise', ['x']],
    ['newPassword', kestrove, 'changePass', ['x', 5, alice]],
    ['user', kestrove, 'changePass', ['x', 'y', 'alice']],
    ['user.sealed', kestrove, 'changePass', ['x', 'y', { salt: alice.salt, public: alice.public }]],
    ['masterPublic', kestrove, 'encrypt', [undefined, 'x']],
    ['data', kestrove, 'encrypt', [master.masterPublic, 12]],
  ];
  for (const [name, object, method, args] of cases) {
    const sync = outcomeOf(() => object[`${method}Sync`](...args));
    assert.ok(sync.thrown, `${method}Sync returned`);
    namesArgument(name)(sync.thrown);
    const returned = outcomeOf(() => object[method](...args));
    assert.equal(returned.thrown, undefined, `${method} threw`);
    assert.ok(returned.value instanceof Promise, method);
    await assert.rejects(returned.value, (e) => {
      assert.equal(e.message, sync.thrown.message);
      return namesArgument(name)(e);
    });
  }
  // The functions that return no Promise throw.
  const thrown = [
    ['Credentials.wrapped', () => new Credentials({ ...creds, wrapped: 'AAAA' })],
    ['Credentials', () => new Credentials()],
    ['master', () => Credentials.of(alice, undefined)],
    ['text', () => kestrove.fromBase64url(Buffer.from('AAAA'))],
    ['data', () => kestrove.toBase64url('AAAA')],
  ];
  for (const [name, call] of thrown) assert.throws(call, namesArgument(name));
  for (const maxCost of [0, 2 ** 32, 1.5]) {
    await assert.rejects(kestrove.checkPass('x', alice.hash, { maxCost }), RangeError);
    assert.throws(() => kestrove.checkPassSync('x', alice.hash, { maxCost }), RangeError);
  }
  // Made by unlock() only.
  assert.throws(() => new kestrove.Unlocked(), TypeError);
  key.close();
});

test('the addon\'s own functions refuse what is not theirs', async () => {
  const { master, creds } = await fixture();
  const key = kestrove.unlockSync('alice secret', creds);
  // The addon itself, reached past index.js: an object that is not a handle is refused, not
  // taken for one.
  const path = require('node:path');
  const pkg = path.dirname(require.resolve(process.env.KESTROVE_NODE_PACKAGE || '..'));
  const native = require(path.join(pkg, 'build', 'Release', 'kestrove.node'));
  // The Unlocked object is index.js's, not the addon's handle inside it.
  for (const handle of [{}, null, master.masterPublic, key]) {
    assert.throws(() => native.unlockedDecryptSync(handle, Buffer.alloc(384)),
                  { name: 'TypeError', message: 'not an unlocked key' });
    // Its Promise form rejects with the same error, it does not throw.
    await assert.rejects(native.unlockedDecrypt(handle, Buffer.alloc(384)),
                         { name: 'TypeError', message: 'not an unlocked key' });
    assert.throws(() => native.close(handle), TypeError);
    assert.throws(() => native.status(handle), { name: 'TypeError', message: 'not an unlocked key' });
    assert.throws(() => native.unlockedRewrapSync(handle, master.masterPublic, Buffer.alloc(384)),
                  { name: 'TypeError', message: 'not an unlocked key' });
    await assert.rejects(native.unlockedRotate(handle, creds.public),
                         { name: 'TypeError', message: 'not an unlocked key' });
  }
  // A limit that index.js would have refused is not wrapped round into another.
  const stored = [creds.salt, creds.sealed, creds.public, creds.wrapped, creds.masterPublic];
  for (const limits of [[-1], [2 ** 53], [undefined, 2 ** 32], [undefined, undefined, 0.5],
                        ['3']]) {
    assert.throws(() => native.unlockSync('alice secret', ...stored, ...limits),
                  { name: 'TypeError', message: /^options\.\w+ must be a whole number or absent$/ });
  }
  key.close();
});

test('an ES module imports every export by name', async () => {
  const pkg = require.resolve(process.env.KESTROVE_NODE_PACKAGE || '..');
  const esm = await import(pkg);
  const names = Object.keys(kestrove).sort();
  assert.deepEqual(Object.keys(esm).filter((n) => n !== 'default').sort(), names);
  assert.ok(names.includes('WrongPassword') && names.includes('newUser'), names.join(' '));
  for (const name of names) assert.equal(esm[name], kestrove[name], name);
});

test('close() is idempotent; Symbol.dispose closes', async () => {
  const { creds } = await fixture();
  const key = await kestrove.unlock('alice secret', creds);
  assert.equal(key.closed, false);
  assert.equal(util.inspect(key), 'Unlocked <open>');
  key.close();
  key.close();
  assert.equal(key.closed, true);
  assert.equal(util.inspect(key), 'Unlocked <closed>');
  const other = kestrove.unlockSync('alice secret', creds);
  other[Symbol.dispose]();
  assert.equal(other.closed, true);
});

test('stored values checked by shape: checkValue, and encrypt and setup before any work',
     async () => {
  const { alice, master } = await fixture();
  // As kestrove makes them, each passes.
  const made = [['mPub', master.masterPublic], ['uPub', alice.public], ['nPub', alice.public],
                ['umPri', master.wrapped], ['uSalt', alice.salt], ['uPri', alice.sealed],
                ['pHash', alice.hash], ['pHash', Buffer.from(alice.hash)]];
  for (const [name, value] of made) assert.equal(kestrove.checkValue(name, value), undefined);

  const even = Buffer.from(master.masterPublic);
  even[383] &= 0xfe;
  const low = Buffer.from(alice.public);
  low[0] = 0x7f;
  const cases = [
    ['mPub', alice.public, 'mPub is 448 bytes, the size of a uPub'],
    ['uPub', master.masterPublic, 'uPub is 384 bytes, the size of an mPub'],
    ['mPub', even, 'mPub is not a 3072-bit odd modulus'],
    ['nPub', low, 'nPub is not a 3584-bit odd modulus'],
    ['uSalt', Buffer.alloc(15), 'uSalt is 15 bytes; a uSalt is 16 bytes'],
    ['uPri', Buffer.alloc(0), 'uPri is 0 bytes; a uPri is 241 to 464 bytes'],
    ['pHash', alice.hash.replace('$2a$', '$2b$'), 'pHash is not a bcrypt hash of the 2a form'],
  ];
  for (const [name, value, message] of cases) {
    assert.throws(() => kestrove.checkValue(name, value),
                  { name: 'InvalidInput', reason: 'invalid_input', message });
  }
  // A name it does not know, or a key given as text, is the caller's slip.
  assert.throws(() => kestrove.checkValue('mpub', master.masterPublic),
                { name: 'RangeError', message: /^name must be one of mPub, uPub, .* not "mpub"$/ });
  assert.throws(() => kestrove.checkValue('uPub', 'AAAA'), namesArgument('uPub'));
  assert.throws(() => kestrove.checkValue(undefined, alice.public), namesArgument('name'));

  // A uPub in mPub's place would make a ciphertext no one can open: refused, as is a master
  // public key given to setup, before a key is generated.
  const swapped = [
    ['mPub is 448 bytes, the size of a uPub', () => kestrove.encrypt(alice.public, 'x'),
     () => kestrove.encryptSync(alice.public, 'x')],
    ['uPub is 384 bytes, the size of an mPub', () => kestrove.setup(master.masterPublic),
     () => kestrove.setupSync(master.masterPublic)],
    ['uPub is not a 3584-bit odd modulus', () => kestrove.setup(low),
     () => kestrove.setupSync(low)],
  ];
  for (const [message, call, syncCall] of swapped) {
    await assert.rejects(call(), { name: 'InvalidInput', message });
    assert.throws(syncCall, { name: 'InvalidInput', message });
  }
});

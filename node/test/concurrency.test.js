// SPDX-License-Identifier: Apache-2.0
// The thread pool: one handle shared by many calls in flight; close() while they run; handles
// dropped without close(); and the event loop kept free while the pool works.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { test } = require('node:test');

const { kestrove, fixture } = require('./common');

async function ciphertexts(masterPublic, count) {
  const texts = Array.from({ length: count }, (_, i) => `record ${i}`);
  const cts = await Promise.all(texts.map((t) => kestrove.encrypt(masterPublic, t)));
  return { texts, cts };
}

test('one handle shared by many concurrent calls', async () => {
  const { bob, master, creds } = await fixture();
  const { texts, cts } = await ciphertexts(master.masterPublic, 60);
  const key = await kestrove.unlock('alice secret', creds);
  // Decryptions, wraps for Bob and synchronous calls, all at once on the one handle.
  const decrypted = cts.map((ct) => key.decrypt(ct));
  const wraps = Array.from({ length: 6 }, () => key.authorise(bob.public));
  assert.equal(key.decryptSync(cts[0]).toString(), texts[0]);
  assert.deepEqual((await Promise.all(decrypted)).map(String), texts);
  for (const wrapped of await Promise.all(wraps)) {
    const bobCreds = kestrove.Credentials.of(bob, { wrapped, masterPublic: master.masterPublic });
    assert.equal((await kestrove.decrypt('bob secret', bobCreds, cts[1])).toString(), texts[1]);
  }
  // A failure among successes is its own call's only.
  const mixed = await Promise.allSettled([key.decrypt(cts[2]), key.decrypt(Buffer.alloc(384)),
                                          key.decrypt(cts[3])]);
  assert.deepEqual(mixed.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled']);
  assert.equal(mixed[1].reason.reason, 'bad_ciphertext');
  key.close();
});

test('close() with calls in flight: they finish, later calls fail', async () => {
  const { master, creds } = await fixture();
  const { texts, cts } = await ciphertexts(master.masterPublic, 30);
  const key = await kestrove.unlock('alice secret', creds);
  const inFlight = cts.map((ct) => key.decrypt(ct));
  // The arguments were copied when the calls started: reusing the caller's Buffers is safe.
  for (const ct of cts) ct.fill(0);
  key.close();
  assert.equal(key.closed, true);
  const late = assert.rejects(key.decrypt(Buffer.alloc(384)),
                              { name: 'InvalidArgument', message: 'no unlocked key' });
  assert.deepEqual((await Promise.all(inFlight)).map(String), texts);
  await late;
  assert.throws(() => key.authoriseSync(creds.public), { reason: 'invalid_argument' });
});

test('handles dropped without close() are collected, calls in flight or not', () => {
  // In a child with --expose-gc: every handle is dropped, some with decryptions in progress,
  // then collected; the decryptions complete and nothing crashes.
  const script = `
    const kestrove = require(${JSON.stringify(process.env.KESTROVE_NODE_PACKAGE ||
                                              path.resolve(__dirname, '..'))});
    (async () => {
      const alice = kestrove.newUserSync('a');
      const master = kestrove.setupSync(alice.public);
      const creds = kestrove.Credentials.of(alice, master);
      const ct = kestrove.encryptSync(master.masterPublic, 'kept');
      const pending = [];
      for (let i = 0; i < 8; i++) {
        const key = kestrove.unlockSync('a', creds);
        if (i % 2) pending.push(key.decrypt(ct));
      }
      for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setImmediate(r)); }
      const out = await Promise.all(pending);
      global.gc();
      process.stdout.write(out.map(String).join(','));
    })();`;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' });
  assert.equal(child.stderr, '');
  assert.equal(child.status, 0);
  assert.equal(child.stdout, 'kept,kept,kept,kept');
});

test('the event loop stays free while the pool works', async (t) => {
  const { master, creds } = await fixture();
  const { texts, cts } = await ciphertexts(master.masterPublic, 100);
  const key = await kestrove.unlock('alice secret', creds);
  // A timer every millisecond: the time between its runs is how long the loop was held (at
  // least the millisecond itself).
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  const started = process.hrtime.bigint();
  const decrypted = Promise.all(cts.map((ct) => key.decrypt(ct)));
  const users = Promise.all([1, 2, 3, 4].map((i) => kestrove.newUser(`user ${i}`)));
  const [plain, made] = await Promise.all([decrypted, users]);
  delay.disable();
  key.close();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  assert.deepEqual(plain.map(String), texts);
  assert.equal(made.length, 4);
  const ms = (ns) => (ns / 1e6).toFixed(2);
  t.diagnostic(`event loop delay over ${seconds.toFixed(2)} s: ` +
               `p50 ${ms(delay.percentile(50))} ms, p99 ${ms(delay.percentile(99))} ms, ` +
               `max ${ms(delay.max)} ms ` +
               `(${delay.count} samples)`);
  assert.ok(delay.percentile(99) < 20e6, `p99 ${ms(delay.percentile(99))} ms`);
});

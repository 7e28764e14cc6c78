// SPDX-License-Identifier: Apache-2.0
// A Worker torn down with kestrove calls on the thread pool: its environment goes away while
// they run, and their completions, which run as Node frees it, must not take the process with
// them. Each scenario runs in a child process of its own (a failure here is an abort, which
// would end the test runner): a Worker fires calls of one kind and is terminated while they are
// in flight, with the main thread's own calls on its own unlocked key in flight beside them;
// the child must then exit 0, with nothing on stderr, its own calls having all worked.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const { kestrove, fixture } = require('./common');

const packageDir = process.env.KESTROVE_NODE_PACKAGE || path.resolve(__dirname, '..');

// What each scenario's Worker fires, several at once; k is the package, v the values below,
// key an unlocked key of the Worker's own (a handle cannot be handed to another thread: a
// structured clone of it carries no key).
const scenarios = {
  newUser: 'k.newUser(`worker ${i}`)',
  setup: 'k.setup(v.alice.public)',
  checkPass: 'k.checkPass("alice secret", v.hash)',
  authorise: 'k.authorise("alice secret", v.creds, v.alice.public)',
  changePass: 'k.changePass("alice secret", "changed", v.creds)',
  encrypt: 'k.encrypt(v.creds.masterPublic, `record ${i}`)',
  decrypt: 'k.decrypt("alice secret", v.creds, v.ct)',
  unlock: 'k.unlock("alice secret", v.creds)',
  'Unlocked.decrypt': 'key.decrypt(v.ct)',
  'Unlocked.authorise': 'key.authorise(v.alice.public)',
  'Unlocked.rewrap': 'key.rewrap(v.creds.masterPublic, v.ct)',
  // Its result holds a new handle, which a dropped completion must free, not leak or wrap.
  'Unlocked.rotate': 'key.rotate(v.alice.public)',
  // Failures: their errors are made by index.js's factory, which cannot run any more.
  rejections: '[() => k.decrypt("wrong", v.creds, v.ct), () => k.unlock("wrong", v.creds), ' +
              '() => key.decrypt(Buffer.alloc(384)), () => k.checkPass("x", "$2a$10$short")]' +
              '[i % 4]()',
  // A Sync call blocks the Worker's thread; it is terminated inside it.
  decryptSync: 'Promise.resolve().then(() => k.decryptSync("alice secret", v.creds, v.ct))',
};

// Fast calls are fired in greater numbers so that some are still queued or running when the
// Worker is terminated.
const counts = { encrypt: 64, 'Unlocked.decrypt': 32, 'Unlocked.rewrap': 32, rejections: 16,
                 checkPass: 8 };

const worker = `
const { parentPort, workerData } = require('node:worker_threads');
const k = require(workerData.packageDir);
const v = { ...workerData.values, creds: k.Credentials.fromCli(workerData.values.row) };
v.alice = { public: v.creds.public };
v.ct = k.fromBase64url(v.ct);
const key = k.unlockSync('alice secret', v.creds);
const calls = [];
for (let i = 0; i < workerData.count; i++) {
  calls.push(Promise.resolve(eval(workerData.call)).catch(() => {}));
}
parentPort.postMessage('in flight');
`;

const main = `
const { Worker } = require('node:worker_threads');
const [packageDir, call, count] = process.argv.slice(1);
const k = require(packageDir);
const values = JSON.parse(process.env.KESTROVE_TEST_GIVEN);
const creds = k.Credentials.fromCli(values.row);
const ct = k.fromBase64url(values.ct);
(async () => {
  // The main thread's own key, opened before the Worker and used while it goes down.
  const key = await k.unlock('alice secret', creds);
  const w = new Worker(${JSON.stringify(worker)}, {
    eval: true, workerData: { packageDir, call, count: Number(count), values },
  });
  const exited = new Promise((resolve) => w.once('exit', resolve));
  w.once('error', (e) => { process.stderr.write('worker error: ' + e.stack); });
  await new Promise((resolve) => w.once('message', resolve));
  const mine = Array.from({ length: 8 }, () => key.decrypt(ct));
  await w.terminate();
  await exited;
  const out = (await Promise.all(mine)).map(String);
  // After it: the main thread's calls, its key's included, work as before.
  out.push((await key.decrypt(ct)).toString());
  out.push((await k.decrypt('alice secret', creds, ct)).toString());
  out.push(String(await k.checkPass('alice secret', values.row.pHash)));
  out.push(String(k.decryptSync('alice secret', creds,
                                k.encryptSync(creds.masterPublic, 'after'))));
  const wrapped = await key.authorise(creds.public);
  out.push(String(wrapped.length));
  key.close();
  await Promise.all([k.decrypt('wrong', creds, ct).catch((e) => out.push(e.name))]);
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e.stack)); process.exitCode = 1; });
`;

function run(args, env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, args, { env });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    proc.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

test('a Worker terminated with calls in flight never takes the process down', async (t) => {
  const { alice, master } = await fixture();
  const ct = await kestrove.encrypt(master.masterPublic, 'the record');
  const values = { row: { ...alice.toCli(), ...master.toCli() }, hash: alice.hash,
                   ct: kestrove.toBase64url(ct) };
  const env = { ...process.env, KESTROVE_TEST_GIVEN: JSON.stringify(values) };
  const expected = [...Array(10).fill('the record'), 'true', 'after', '448', 'WrongPassword'];
  // Two scenarios at a time: each child mostly waits on its thread pool.
  const names = Object.keys(scenarios);
  const results = {};
  for (let at = 0; at < names.length; at += 2) {
    await Promise.all(names.slice(at, at + 2).map(async (name) => {
      results[name] = await run(['-e', main, packageDir, scenarios[name],
                                 String(counts[name] ?? 4)], env);
    }));
  }
  for (const name of names) {
    await t.test(name, () => {
      const { status, signal, stdout, stderr } = results[name];
      assert.doesNotMatch(stderr, /FATAL/);
      assert.equal(stderr, '');
      assert.deepEqual({ status, signal }, { status: 0, signal: null });
      assert.deepEqual(JSON.parse(stdout), expected);
    });
  }
});

test('an unlocked key stays with its thread: a Worker given one gets no key', async () => {
  const { Worker } = require('node:worker_threads');
  const { master, creds } = await fixture();
  const ct = await kestrove.encrypt(master.masterPublic, 'the record');
  const key = await kestrove.unlock('alice secret', creds);
  // A structured clone keeps the object's own enumerable data, and the key is none of it.
  const w = new Worker(`
    const { parentPort } = require('node:worker_threads');
    parentPort.once('message', (key) => {
      parentPort.postMessage({ keys: Object.keys(key), decrypt: typeof key.decrypt });
    });`, { eval: true });
  w.postMessage(key);
  const seen = await new Promise((resolve) => w.once('message', resolve));
  await w.terminate();
  assert.deepEqual(seen, { keys: [], decrypt: 'undefined' });
  assert.equal((await key.decrypt(ct)).toString(), 'the record');
  key.close();
});

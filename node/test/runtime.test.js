// SPDX-License-Identifier: Apache-2.0
// The process the package runs in: libkestrove.so.0 carries its own libcrypto and binds no
// OpenSSL symbol of the process, neither the node binary's nor the system libcrypto.so.3 that
// another addon loaded first; Node's own crypto keeps working beside it; an OpenSSL engine set
// in Node's OpenSSL, or made the default by a configuration, sees none of kestrove's calls
// while it is shown live on Node's own; and the package's version.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { kestrove, fixture } = require('./common');

const packageDir = process.env.KESTROVE_NODE_PACKAGE || path.resolve(__dirname, '..');

// A child process that loads the package, uses it and Node's own crypto, and prints what it
// got as JSON. With an engine name, crypto.setEngine() is called with it first (for every
// method), and the child reports whether Node's OpenSSL took it.
const child = `
const crypto = require('node:crypto');
const [packageDir, engine] = process.argv.slice(1);
const given = JSON.parse(process.env.KESTROVE_TEST_GIVEN);
const out = { openssl: process.versions.openssl };
if (process.env.KESTROVE_TEST_OTHER_LIBCRYPTO) {
  // What another native addon linked against the system libcrypto brings into the process, its
  // symbols global: loaded before kestrove. process.dlopen loads the file and then finds no
  // addon in it, which is all this needs.
  const { RTLD_NOW, RTLD_GLOBAL } = require('node:os').constants.dlopen;
  try {
    process.dlopen({ exports: {} }, process.env.KESTROVE_TEST_OTHER_LIBCRYPTO,
                   RTLD_NOW | RTLD_GLOBAL);
  } catch (e) {
    out.otherLibcrypto = e.message.includes('self-register') ? 'loaded' : e.message;
  }
}
if (engine) {
  try {
    crypto.setEngine(engine, crypto.constants.ENGINE_METHOD_ALL);
    out.engine = engine;
  } catch (e) {
    out.engine = null;
    out.engineError = e.code + ': ' + e.message;
  }
}
const kestrove = require(packageDir);
const fs = require('node:fs');
const log = process.env.KESTROVE_RECORDER_LOG;
const logSize = () => (log && fs.existsSync(log) ? fs.statSync(log).size : 0);
(async () => {
  out.logBefore = logSize();
  const creds = kestrove.Credentials.fromCli(given.row);
  const ct = kestrove.fromBase64url(given.ct);
  out.decrypted = (await kestrove.decrypt('alice secret', creds, ct)).toString();
  out.checked = await kestrove.checkPass('alice secret', given.row.pHash);
  const key = await kestrove.unlock('alice secret', creds);
  const fresh = await kestrove.encrypt(creds.masterPublic, 'made in the child');
  out.roundTrip = (await key.decrypt(fresh)).toString();
  key.close();
  if (engine || process.env.KESTROVE_RECORDER_LOG) {
    // A whole new user and master key: kestrove's own random draws, after the engine.
    const carol = await kestrove.newUser('carol');
    const master = await kestrove.setup(carol.public);
    const carolCreds = kestrove.Credentials.of(carol, master);
    const sealed = await kestrove.encrypt(master.masterPublic, 'carol only');
    out.newCycle = (await kestrove.decrypt('carol', carolCreds, sealed)).toString();
    const twice = [await kestrove.encrypt(master.masterPublic, 'same'),
                   await kestrove.encrypt(master.masterPublic, 'same')];
    out.encryptionsDiffer = !twice[0].equals(twice[1]);
  }
  out.logAfter = logSize();
  // Node's own crypto, on Node's own OpenSSL, in the same process. Under the recording engine
  // (a path) its digests are the engine's, and an RSA key could never be drawn from the
  // engine's constant random bytes.
  out.sha256 = crypto.createHash('sha256').update('abc').digest('hex');
  out.sha3 = crypto.createHash('sha3-256').update('abc').digest('hex');
  if (!engine || !engine.includes('/')) {
    const pair = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
    const sealed = crypto.publicEncrypt(pair.publicKey, Buffer.from('node'));
    out.rsa = crypto.privateDecrypt(pair.privateKey, sealed).toString();
  }
  out.randomBytes = crypto.randomBytes(8).toString('hex');
  out.random = out.randomBytes.length / 2;
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e.stack)); process.exitCode = 1; });
`;

async function given() {
  const { alice, master } = await fixture();
  const ct = await kestrove.encrypt(master.masterPublic, 'made in the parent');
  return { row: { ...alice.toCli(), ...master.toCli() }, ct: kestrove.toBase64url(ct) };
}

function runChild(values, { engine, env } = {}) {
  const args = ['-e', child, packageDir];
  if (engine) args.push(engine);
  const run = spawnSync(process.execPath, args, {
    encoding: 'utf8',
    env: { ...process.env, ...env, KESTROVE_TEST_GIVEN: JSON.stringify(values) },
  });
  assert.equal(run.stderr, '');
  assert.equal(run.status, 0);
  const out = JSON.parse(run.stdout);
  // kestrove's results, and Node's known answers for "abc" (FIPS 180-4, FIPS 202).
  assert.deepEqual({ decrypted: out.decrypted, checked: out.checked, roundTrip: out.roundTrip },
                   { decrypted: 'made in the parent', checked: true,
                     roundTrip: 'made in the child' });
  assert.equal(out.sha256, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(out.random, 8);
  if (engine && engine.includes('/') && out.engine) {
    // The recording engine is live in Node's OpenSSL: its SHA3-256 gives zeros.
    assert.equal(out.sha3, '0'.repeat(64));
  } else {
    assert.equal(out.sha3, '3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532');
    assert.equal(out.rsa, 'node');
  }
  assert.equal(out.openssl, process.versions.openssl);
  return out;
}

// The dynamic loader's bindings (LD_DEBUG=bindings) of one process: from, to, symbol.
function bindingsOf(dir) {
  const found = [];
  const line = /binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)'/;
  for (const name of fs.readdirSync(dir)) {
    for (const text of fs.readFileSync(path.join(dir, name), 'utf8').split('\n')) {
      const m = line.exec(text);
      if (m) found.push({ from: m[1], to: m[2], symbol: m[3] });
    }
  }
  return found;
}

// The system's libcrypto, which another addon would bring in.
function systemLibcrypto() {
  for (const dir of ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib64',
                     '/usr/lib']) {
    const file = path.join(dir, 'libcrypto.so.3');
    if (fs.existsSync(file)) return file;
  }
  return null;
}

test('libkestrove.so.0 binds no OpenSSL symbol of the process, whatever was loaded first; ' +
     'Node\'s crypto works beside it', async (t) => {
  const values = await given();
  const other = systemLibcrypto();
  for (const first of [null, other]) {
    if (first === null && other === null) t.diagnostic('no system libcrypto.so.3 to load first');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-bindings-'));
    try {
      const env = { LD_DEBUG: 'bindings', LD_DEBUG_OUTPUT: path.join(dir, 'ld') };
      if (first) env.KESTROVE_TEST_OTHER_LIBCRYPTO = first;
      const out = runChild(values, { env });
      if (first) assert.equal(out.otherLibcrypto, 'loaded', first);
      const bindings = bindingsOf(dir);
      const base = (file) => path.basename(file);
      const openssl = /^(OSSL_|EVP_|RAND_|BN_|RSA_|OPENSSL_|ERR_|ENGINE_|CRYPTO_)/;
      const fromKestrove = bindings.filter((b) => base(b.from) === 'libkestrove.so.0');
      // Not an empty check: the library was loaded and bound its other calls.
      assert.ok(fromKestrove.length > 0, 'libkestrove.so.0 made no bindings');
      assert.deepEqual(fromKestrove.filter((b) => openssl.test(b.symbol)), [],
                       'libkestrove.so.0 bound OpenSSL symbols of the process');
      if (first) {
        // The other libcrypto is in the process and live: it binds its own symbols.
        assert.ok(bindings.some((b) => base(b.from).startsWith('libcrypto.so.3')),
                  'the system libcrypto made no bindings');
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('an OpenSSL engine set in Node changes nothing of kestrove\'s', async (t) => {
  const values = await given();
  // Engines Node's OpenSSL may have: built in (rdrand, padlock) or the loader of others.
  const taken = [];
  const refused = [];
  const engines = ['rdrand', 'padlock', 'dynamic'];
  if (process.env.KESTROVE_RECORDER) engines.push(process.env.KESTROVE_RECORDER);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-set-engine-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const engine of engines) {
    const log = path.join(dir, `${path.basename(engine)}.log`);
    const out = runChild(values, { engine, env: { KESTROVE_RECORDER_LOG: log } });
    // The recording engine logs every call it gets: none came while kestrove ran.
    assert.equal(out.logAfter, out.logBefore, `${engine} recorded kestrove's calls`);
    if (out.engine === null) {
      refused.push(`${engine} (${out.engineError})`);
      continue;
    }
    taken.push(path.basename(engine));
    assert.equal(out.newCycle, 'carol only', engine);
    assert.equal(out.encryptionsDiffer, true, engine);
  }
  t.diagnostic(`engines set: ${taken.join(', ') || 'none'}; not available: ` +
               `${refused.join(', ') || 'none'}`);
  if (taken.length === 0) {
    t.skip('no OpenSSL engine can be set in this Node (built without engines, or none on the ' +
           'machine): kestrove ran unaffected by the attempts, but no engine was in force');
  }
});

// An OpenSSL configuration that makes the suite's recording engine the default for everything
// (it logs each call it receives and answers random requests with constant bytes).
function recorderConfiguration(dir) {
  const conf = path.join(dir, 'openssl.cnf');
  fs.writeFileSync(conf, 'openssl_conf = host\n[host]\nengines = engines\n[engines]\n' +
                   'recorder = recorder\n[recorder]\n' +
                   `dynamic_path = ${process.env.KESTROVE_RECORDER}\n` +
                   'default_algorithms = ALL\ninit = 1\n');
  return conf;
}

// Under that configuration: what kestrove's calls gave, and whether the engine's log grew while
// they ran; then whether Node's own random bytes came from the engine (its constant bytes).
const underEngine = `
const crypto = require('node:crypto');
const fs = require('node:fs');
const [packageDir] = process.argv.slice(1);
const log = process.env.KESTROVE_RECORDER_LOG;
const size = () => (fs.existsSync(log) ? fs.statSync(log).size : 0);
const given = JSON.parse(process.env.KESTROVE_TEST_GIVEN);
const kestrove = require(packageDir);
(async () => {
  const creds = kestrove.Credentials.fromCli(given.row);
  const ct = kestrove.fromBase64url(given.ct);
  const calls = {
    encrypt: () => kestrove.encrypt(creds.masterPublic, 'x'),
    newUser: () => kestrove.newUser('carol'),
    decrypt: () => kestrove.decrypt('alice secret', creds, ct),
    unlock: () => kestrove.unlock('alice secret', creds),
    checkPass: () => kestrove.checkPass('alice secret', given.row.pHash),
  };
  const out = { before: size(), results: {} };
  for (const [name, call] of Object.entries(calls)) {
    try {
      const value = await call();
      out.results[name] = typeof value === 'boolean' ? value : 'done';
    } catch (e) {
      out.results[name] = e.name + ': ' + e.message;
    }
  }
  out.after = size();
  out.nodeRandom = crypto.randomBytes(8).toString('hex');
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e.stack)); process.exitCode = 1; });
`;

test('an engine that an OpenSSL configuration names sees nothing of kestrove\'s',
     { skip: !process.env.KESTROVE_RECORDER && 'KESTROVE_RECORDER not set' }, async (t) => {
  const values = await given();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-engine-'));
  try {
    const conf = recorderConfiguration(dir);
    // Node reads its own section of the configuration by default; with --openssl-shared-config
    // it loads the engine into its own OpenSSL, whose random bytes then become the engine's
    // constant ones: the hook is live in the process. Either way kestrove runs everything, on
    // its own libcrypto, and the engine records none of it.
    let live = 0;
    for (const flags of [[], ['--openssl-shared-config']]) {
      const log = path.join(dir, `engine${flags.length}.log`);
      const run = spawnSync(process.execPath, [...flags, '-e', underEngine, packageDir], {
        encoding: 'utf8',
        env: { ...process.env, OPENSSL_CONF: conf, KESTROVE_RECORDER_LOG: log,
               KESTROVE_TEST_GIVEN: JSON.stringify(values) },
      });
      const how = flags.join(' ') || 'default';
      assert.equal(run.stderr, '', how);
      assert.equal(run.status, 0, how);
      const out = JSON.parse(run.stdout);
      const { checkPass, ...others } = out.results;
      assert.equal(checkPass, true, how);
      for (const [name, result] of Object.entries(others)) assert.equal(result, 'done', `${how}: ${name}`);
      assert.equal(out.after, out.before, `${how}: the engine recorded kestrove's calls`);
      if (out.nodeRandom === '4242424242424242') live += 1;
      t.diagnostic(`${how}: Node's random bytes ${out.nodeRandom}`);
    }
    // Not an empty check: the engine was in force in Node's OpenSSL at least once.
    assert.ok(live > 0, 'the configuration put the engine in force in neither run');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('runtime() names the copy of libcrypto built into libkestrove.so.0', () => {
  const info = kestrove.runtime();
  assert.deepEqual(Object.keys(info), ['version', 'libcrypto', 'libcryptoVersion']);
  assert.equal(info.version, kestrove.libraryVersion());
  assert.match(info.libcrypto, /^built into \/.*libkestrove\.so\.0/);
  assert.match(info.libcryptoVersion, /^OpenSSL 3\./);
});
test('version is the package\'s, which is the C library\'s', () => {
  const installed = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const source = require('../package.json');
  assert.equal(typeof kestrove.version, 'string');
  assert.match(kestrove.version, /^\d+\.\d+\.\d+$/);
  assert.equal(kestrove.version, installed.version);
  assert.equal(kestrove.version, source.version);
  assert.equal(kestrove.libraryVersion(), kestrove.version);
});

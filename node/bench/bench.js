// SPDX-License-Identifier: Apache-2.0
// The addon's cost over the C interface, and what two Promises in flight give over one.
//
//   node bench/bench.js [repetitions]       (from node/, after npm ci; 30 repetitions by default)
//
// Needs the package's addon built (npm ci builds it) and kestrove's C library where pkg-config
// and the loader find it; builds its floor (floor.c) with node-gyp first. Two measurements, their
// repetitions interleaved so that a busy machine slows both sides of each ratio alike:
//  - per-call overhead: a batch of decryptions through an unlocked handle, one after another,
//    with decryptSync and with awaited decrypt (a trip through libuv's thread pool each), against
//    the same batch from a C loop over kestrove_unlocked_decrypt (floor.c);
//  - concurrency: a batch of handle decryptions from two chains of awaited Promises against one,
//    beside the same from two C threads against one: on a machine whose cores are shared, the
//    C threads show what two cores give at the time.
// Each ratio is given as the mean of the repetitions' ratios with its standard error, and the
// median.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kestrove = require('..');

const repetitions = Number(process.argv[2] || 30);
const batch = 40;

function buildFloor() {
  const built = path.join(__dirname, 'build', 'Release', 'floor.node');
  if (fs.existsSync(built)) return require(built);
  const nodedir = process.env.npm_config_nodedir ||
                  path.resolve(path.dirname(process.execPath), '..');
  const nodeGyp = process.env.npm_config_node_gyp ||
                  path.resolve(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm',
                               'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
  const run = spawnSync(process.execPath, [nodeGyp, 'rebuild', `--nodedir=${nodedir}`],
                        { cwd: __dirname, stdio: ['ignore', 'ignore', 'pipe'],
                          encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`building bench/floor.c failed:\n${run.stderr}`);
  process.stderr.write('built bench/build/Release/floor.node\n');
  return require(built);
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

function summary(ratios) {
  const sorted = [...ratios].sort((a, b) => a - b);
  const mean = ratios.reduce((a, b) => a + b, 0) / ratios.length;
  const variance = ratios.reduce((a, b) => a + (b - mean) ** 2, 0) / (ratios.length - 1);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `${mean.toFixed(3)} ± ${Math.sqrt(variance / ratios.length).toFixed(3)} ` +
         `(median ${median.toFixed(3)})`;
}

async function main() {
  const floor = buildFloor();
  const user = kestrove.newUserSync('bench');
  const master = kestrove.setupSync(user.public);
  const creds = kestrove.Credentials.of(user, master);
  const ct = kestrove.encryptSync(master.masterPublic, 'a record of ordinary length');
  if (!floor.unlock(Buffer.from('bench'), creds.salt, creds.sealed, creds.public, creds.wrapped,
                    creds.masterPublic)) {
    throw new Error('the floor could not unlock');
  }
  const key = kestrove.unlockSync('bench', creds);

  const sides = {
    c: () => floor.decryptLoop(ct, batch, 1),
    c2: () => floor.decryptLoop(ct, batch, 2),
    sync: () => {
      const start = process.hrtime.bigint();
      for (let i = 0; i < batch; i++) key.decryptSync(ct);
      return seconds(start);
    },
    async: async () => {
      const start = process.hrtime.bigint();
      for (let i = 0; i < batch; i++) await key.decrypt(ct);
      return seconds(start);
    },
    // Two chains of batch / 2 awaited decryptions each, in flight together.
    two: async () => {
      const start = process.hrtime.bigint();
      const chain = async () => { for (let i = 0; i < batch / 2; i++) await key.decrypt(ct); };
      await Promise.all([chain(), chain()]);
      return seconds(start);
    },
  };
  // One round of each first, unmeasured: caches, the pool's threads, the JIT.
  for (const side of Object.values(sides)) await side();

  const load = os.loadavg();
  const times = { c: [], c2: [], sync: [], async: [], two: [] };
  for (let r = 0; r < repetitions; r++) {
    // A different order each repetition, so that no side always follows the same one.
    const order = Object.keys(sides);
    order.push(...order.splice(0, r % order.length));
    for (const name of order) times[name].push(await sides[name]());
  }
  key.close();

  const per = (list) => (list.reduce((a, b) => a + b, 0) / list.length / batch * 1e3).toFixed(3);
  const ratio = (a, b) => times[a].map((t, i) => t / times[b][i]);
  console.log(`${repetitions} repetitions of ${batch} decryptions through an unlocked handle; ` +
              `load average ${load.map((l) => l.toFixed(2)).join(' ')} before, ` +
              `${os.loadavg().map((l) => l.toFixed(2)).join(' ')} after; ` +
              `${os.availableParallelism()} cores; libuv pool of ` +
              `${process.env.UV_THREADPOOL_SIZE || 4} threads`);
  console.log(`  C loop (floor)                   ${per(times.c)} ms a call`);
  console.log(`  decryptSync                      ${per(times.sync)} ms a call; ` +
              `ratio to the floor ${summary(ratio('sync', 'c'))}`);
  console.log(`  await decrypt, one at a time     ${per(times.async)} ms a call; ` +
              `ratio to the floor ${summary(ratio('async', 'c'))}`);
  console.log(`  await decrypt, two chains        ${per(times.two)} ms a call; ` +
              `speed-up over one chain ${summary(ratio('async', 'two'))}`);
  console.log(`  C loop, two threads              ${per(times.c2)} ms a call; ` +
              `speed-up over one thread ${summary(ratio('c', 'c2'))}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

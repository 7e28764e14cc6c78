// SPDX-License-Identifier: Apache-2.0
// Drives kestrove-batch from Node.js with child_process alone (no addon to build, unlike the
// kestrove package in node/): one process for the whole
// program, requests written as JSON lines to its standard input, responses read back in the
// same order. Nothing secret goes on a command line.
//
// Usage: node node_batch.js   (KESTROVE_BATCH names the program; default: kestrove-batch on PATH)
'use strict';

const { spawn } = require('node:child_process');
const readline = require('node:readline');

// A kestrove-batch process. request() sends one request and resolves with its response, or
// rejects with an Error carrying the message and the reason. Requests may be sent without
// waiting: responses come in request order, so each settles the oldest one outstanding.
class KestroveBatch {
  constructor(program = process.env.KESTROVE_BATCH || 'kestrove-batch', workers = 2) {
    this.child = spawn(program, ['-j', String(workers)], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const { resolve, reject } = this.waiting.shift();
      const response = JSON.parse(line);
      if ('error' in response) {
        const error = new Error(response.error);
        error.reason = response.reason;
        reject(error);
      } else {
        resolve(response);
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  request(mode, values) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(JSON.stringify({ mode, ...values }) + '\n');
    });
  }

  // Ends the input: the process answers what it has, wipes its handles and exits.
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

async function main() {
  const kb = new KestroveBatch();
  const password = 'correct horse battery staple';

  const alice = await kb.request('newUser', { uPass: password });
  const master = await kb.request('setup', { uPub: alice.uPub });
  const creds = {
    uPass: password, uSalt: alice.uSalt, uPri: alice.uPri, uPub: alice.uPub,
    umPri: master.umPri, mPub: master.mPub,
  };
  console.log('password matches:', (await kb.request('checkPass', { uPass: password, pHash: alice.pHash })).match);

  // Records encrypted under the master key, text and bytes (binary data goes as dataB64).
  const records = ['first record', 'second récord', Buffer.from([0, 255, 10]).toString('base64url')];
  const sealed = await Promise.all(records.map((r, i) =>
    kb.request('encrypt', i < 2 ? { mPub: master.mPub, data: r } : { mPub: master.mPub, dataB64: r })));

  // Unlock once, then decrypt them all, pipelined.
  const { handle } = await kb.request('unlock', creds);
  const opened = await Promise.all(sealed.map((s) => kb.request('decrypt', { handle, data: s.data })));
  opened.forEach((o) => console.log('decrypted:', o.data !== undefined ? o.data : `(bytes) ${o.dataB64}`));
  await kb.request('release', { handle });

  // A failure is a rejected request with the command line's message and a reason to act on.
  try {
    await kb.request('decrypt', { ...creds, uPass: 'wrong', data: sealed[0].data });
  } catch (e) {
    console.log(`refused: ${e.message} (${e.reason})`);
  }
  const status = await kb.close();
  if (status !== 0) throw new Error(`kestrove-batch exited with ${status}`);
  const ok = opened[0].data === records[0] && opened[1].data === records[1] &&
             opened[2].dataB64 === records[2] && opened[2].data === undefined;
  console.log(ok ? 'ok' : 'MISMATCH');
  process.exitCode = ok ? 0 : 1;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});

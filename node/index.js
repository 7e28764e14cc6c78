// SPDX-License-Identifier: Apache-2.0
// kestrove for Node.js: the key custody operations of the kestrove command, in-process over its
// C library (libkestrove.so.0), through a Node-API addon.
//
// Every operation returns a Promise and does its work on libuv's thread pool, so that a key
// generation never stalls the event loop; each has a ...Sync twin for scripts. A Promise-returning
// function reports every failure, a wrong argument too, by rejecting; the ...Sync twins throw.
// Keys, salts, sealed keys and ciphertexts are Buffers (any Uint8Array is taken); passwords and
// data are strings (UTF-8) or Buffers. Failures are KestroveErrors whose class names the reason.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');

// The package's version, which is the project's: the same as libraryVersion().
const { version } = require('./package.json');

// RTLD_NOW binds every symbol as the addon loads, so that a missing one fails the load with its
// name instead of a call later. Nothing else is special: libkestrove.so.0 carries its own
// libcrypto and takes no OpenSSL symbol from the process, so neither Node's OpenSSL nor another
// addon's libcrypto, loaded before or after, can reach kestrove's keys.
const { RTLD_NOW } = os.constants.dlopen;

// node-gyp builds Release, or Debug with --debug.
function loadAddon() {
  for (const type of ['Release', 'Debug']) {
    const file = path.join(__dirname, 'build', type, 'kestrove.node');
    if (!fs.existsSync(file)) continue;
    const addon = { exports: {} };
    try {
      process.dlopen(addon, file, RTLD_NOW);
    } catch (e) {
      throw new Error(`kestrove: cannot load its addon (${e.message}); the C library ` +
                      'libkestrove.so.0 is in the Debian package libkestrove0', { cause: e });
    }
    return addon.exports;
  }
  throw new Error('kestrove: its addon is not built; reinstall the package ' +
                  '(it builds with node-gyp when installed)');
}

const native = loadAddon();

// --- Failures -----------------------------------------------------------------------------------

// A failed operation: .message is the command line's text for it (what it prints after
// "Error: "), .reason the stable name of why, the same as the C library's kestrove_reason_name
// and Python's Error.reason. Catch a subclass, or test .reason, to act on one reason.
class KestroveError extends Error {
  constructor(message, reason = 'internal_error') {
    super(message);
    this.reason = reason;
  }
}

// One subclass per reason, named as Python's.
const reasons = {
  internal_error: 'InternalError',                  // libcrypto or the random source failed
  invalid_input: 'InvalidInput',                    // a value's encoding, size or form
  wrong_password: 'WrongPassword',                  // the password does not open the seal
  mismatched_credentials: 'MismatchedCredentials',  // the seal opens; the rest does not belong
  bad_ciphertext: 'BadCiphertext',                  // every way a ciphertext fails, no detail
  cost_too_high: 'CostTooHigh',                     // a hash's cost above options.maxCost
  no_memory: 'NoMemory',                            // memory ran out
  invalid_argument: 'InvalidArgument',              // a call not allowed: a closed handle
  handle_expired: 'HandleExpired',                  // an unlocked key past its limits, wiped
  unsafe_host: 'UnsafeHost',                        // no longer given: kestrove has its own libcrypto
};
const errorClasses = {};
const errorOfReason = new Map();
for (const [reason, name] of Object.entries(reasons)) {
  // A class per reason whose .name is its own, without near-copies of the same code.
  const cls = { [name]: class extends KestroveError {
    constructor(message) {
      super(message, reason);
    }
  } }[name];
  errorClasses[name] = cls;
  errorOfReason.set(reason, cls);
}
for (const cls of [KestroveError, ...Object.values(errorClasses)]) {
  Object.defineProperty(cls.prototype, 'name', { value: cls.name, writable: true,
                                                 configurable: true });
}
// Named one by one, so that an ES module's `import { WrongPassword } from 'kestrove'` finds them
// (Node reads a CommonJS module's export names off its source, and cannot follow a spread).
const {
  InternalError, InvalidInput, WrongPassword, MismatchedCredentials, BadCiphertext, CostTooHigh,
  NoMemory, InvalidArgument, HandleExpired, UnsafeHost,
} = errorClasses;

native.setErrorFactory((message, reason) => {
  const cls = errorOfReason.get(reason);
  // A reason newer than this package is still a KestroveError, with its name.
  return cls ? new cls(message) : new KestroveError(message, reason);
});

// --- Arguments ----------------------------------------------------------------------------------

function typeName(value) {
  if (value === null) return 'null';
  if (typeof value === 'object') return value.constructor ? value.constructor.name : 'object';
  return typeof value;
}

// A Promise (or any thenable) where a value belongs is nearly always a call left un-awaited:
// `setup(newUser(p).public)` and `decrypt(p, creds, encrypt(...))` are the usual slips.
function isThenable(value) {
  return util.types.isPromise(value) ||
         (value !== null && (typeof value === 'object' || typeof value === 'function') &&
          typeof value.then === 'function');
}

// What a wrong argument was, for its TypeError: "not number", "not Promise (did you forget
// await?)".
function notA(value) {
  return `not ${typeName(value)}${isThenable(value) ? ' (did you forget await?)' : ''}`;
}

// An object that can hold named values: not null, not a Promise.
function isRecord(value) {
  return value !== null && typeof value === 'object' && !isThenable(value);
}

// An options object: undefined for none, else an object with none but the known names, so that
// a misspelt option ({maxcost: 4}) is an error rather than silently no option at all.
function readOptions(options, known) {
  if (options === undefined) return {};
  if (!isRecord(options)) throw new TypeError(`options must be an object, ${notA(options)}`);
  for (const name of Object.keys(options)) {
    if (known.includes(name)) continue;
    const near = known.find((k) => k.toLowerCase() === name.toLowerCase());
    throw new TypeError(`options has an unknown option "${name}"` +
                        (near ? ` (did you mean "${near}"?)` : '') +
                        `; the known options are: ${known.join(', ')}`);
  }
  return options;
}

// isUint8Array rather than instanceof: a Buffer or Uint8Array from another realm (a vm
// context) is one too.
const { isUint8Array } = util.types;

function checkRaw(value, name) {
  if (!isUint8Array(value)) {
    throw new TypeError(`${name} must be a Buffer or Uint8Array, ${notA(value)}`);
  }
  return value;
}

// A string with a lone surrogate has no UTF-8 encoding: refused, rather than hashed or sealed
// as U+FFFD, which would make different passwords the same.
function textFault(value, name) {
  if (typeof value !== 'string' || value.isWellFormed()) return null;
  let at = 0;
  for (; at < value.length; at++) {
    const unit = value.charCodeAt(at);
    if (unit >= 0xdc00 && unit <= 0xdfff) break;  // a low half with no high one before it
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = value.charCodeAt(at + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) break;  // a high half with no low one after it
      at++;
    }
  }
  return new InvalidInput(`${name} is not valid text: surrogates not allowed at position ${at}`);
}

function checkText(value, name) {
  if (typeof value !== 'string' && !isUint8Array(value)) {
    throw new TypeError(`${name} must be a string, Buffer or Uint8Array, ${notA(value)}`);
  }
}

function checkCredentials(value, name = 'credentials') {
  if (!(value instanceof Credentials)) {
    throw new TypeError(`${name} must be a kestrove.Credentials, ${notA(value)}`);
  }
  return value;
}

// changePass takes any record of a user's own three values: Credentials, NewUserResult.
function checkUser(value, name = 'user') {
  if (!isRecord(value)) {
    throw new TypeError(`${name} must be a record with salt, sealed and public (Credentials, ` +
                        `NewUserResult), ${notA(value)}`);
  }
  for (const field of ['salt', 'sealed', 'public']) checkRaw(value[field], `${name}.${field}`);
  return value;
}

// Throws the first value fault (a lone surrogate) among the texts given as [value, name].
function checkTexts(...texts) {
  for (const [value, name] of texts) {
    const fault = textFault(value, name);
    if (fault) throw fault;
  }
}

// A Promise-returning operation: whatever its arguments' checks throw (TypeError, RangeError,
// InvalidInput) rejects its Promise, as its own failures do, so that `await` or `.catch()`
// sees every failure and no caller needs a try around the call as well. The Sync twins let
// the same checks throw.
function promised(run) {
  try {
    return run();
  } catch (e) {
    return Promise.reject(e);
  }
}

// --- base64url, the command line's encoding ------------------------------------------------------

// The unpadded base64url text of bytes (RFC 4648, section 5): how the command line shows every
// key, salt, sealed key and ciphertext.
function toBase64url(data) {
  return native.base64urlEncode(checkRaw(data, 'data'));
}

// Bytes from base64url text, read exactly as the command line reads its options: no padding,
// CR and LF skipped wherever they are. Anything else throws InvalidInput with the command
// line's text, "illegal base64 data at input byte <n>" (n counted in bytes of the UTF-8 text),
// followed for text holding '+', '/' or '=' by a note that values are base64url without
// padding and where the first of those is.
function fromBase64url(text) {
  if (typeof text !== 'string') {
    throw new TypeError(`text must be a string, ${notA(text)}`);
  }
  const fault = textFault(text, 'text');
  if (fault) throw fault;
  return native.base64urlDecode(text);
}

// --- Records ------------------------------------------------------------------------------------

// What util.inspect (console.log) shows of a record: each value's length, none of its bytes.
function lengths(name, values) {
  const shown = Object.entries(values).map(([key, value]) =>
    `${key}: <${value.length} ${typeof value === 'string' ? 'characters' : 'bytes'}>`);
  return `${name} { ${shown.join(', ')} }`;
}

const inspect = util.inspect.custom;

// The command line's name of each field of Credentials, in the order of its newUser and setup
// output.
const cliNames = [['sealed', 'uPri'], ['public', 'uPub'], ['salt', 'uSalt'], ['wrapped', 'umPri'],
                  ['masterPublic', 'mPub']];

// The five stored values a user needs to open the master key, as one record, so that they
// cannot be passed in the wrong order. Frozen; the Buffers are kept as given.
class Credentials {
  constructor(values) {
    if (!isRecord(values)) {
      throw new TypeError('Credentials takes an object with salt, sealed, public, wrapped and ' +
                          `masterPublic, ${notA(values)}`);
    }
    this.salt = checkRaw(values.salt, 'Credentials.salt');                 // uSalt, 16 bytes
    this.sealed = checkRaw(values.sealed, 'Credentials.sealed');           // uPri
    this.public = checkRaw(values.public, 'Credentials.public');           // uPub, 448 bytes
    this.wrapped = checkRaw(values.wrapped, 'Credentials.wrapped');        // umPri
    this.masterPublic = checkRaw(values.masterPublic, 'Credentials.masterPublic');  // mPub
    Object.freeze(this);
  }

  // The record of a user (a NewUserResult) holding a copy of the master key (a SetupResult).
  static of(user, master) {
    checkUser(user);
    if (!isRecord(master)) {
      throw new TypeError('master must be a record with wrapped and masterPublic (SetupResult), ' +
                          notA(master));
    }
    return new Credentials({ salt: user.salt, sealed: user.sealed, public: user.public,
                             wrapped: master.wrapped, masterPublic: master.masterPublic });
  }

  // The record from an object with the command line's names and base64url text (uSalt uPri
  // uPub umPri mPub; other keys, such as pHash, are ignored), as a stored row read from JSON
  // gives it. A missing or unreadable value throws InvalidInput naming it.
  static fromCli(values) {
    if (!isRecord(values)) {
      throw new TypeError('values must be an object of the command line\'s names and base64url ' +
                          `text, ${notA(values)}`);
    }
    const fields = {};
    for (const [field, name] of cliNames) {
      const text = values[name];
      if (text === undefined) throw new InvalidInput(`missing ${name}`);
      if (typeof text !== 'string') {
        throw new InvalidInput(`${name}: base64url text expected, ${notA(text)}`);
      }
      try {
        fields[field] = fromBase64url(text);
      } catch (e) {
        if (e instanceof InvalidInput) throw new InvalidInput(`${name}: ${e.message}`);
        throw e;
      }
    }
    return new Credentials(fields);
  }

  // The command line's names and text: uPri uPub uSalt umPri mPub.
  toCli() {
    return Object.fromEntries(cliNames.map(([field, name]) => [name, toBase64url(this[field])]));
  }

  // Whether two records hold the same values, each compared in constant time so that the time
  // tells nothing of where they differ.
  equals(other) {
    if (!(other instanceof Credentials)) return false;
    let same = true;
    for (const [field] of cliNames) {
      const a = this[field];
      const b = other[field];
      same = (a.length === b.length && crypto.timingSafeEqual(a, b)) && same;
    }
    return same;
  }

  [inspect]() {
    return lengths('Credentials', { salt: this.salt, sealed: this.sealed, public: this.public,
                                    wrapped: this.wrapped, masterPublic: this.masterPublic });
  }
}

// newUser's result.
class NewUserResult {
  constructor({ sealed, public: publicKey, salt, hash }) {
    this.sealed = sealed;       // uPri
    this.public = publicKey;    // uPub
    this.salt = salt;           // uSalt
    this.hash = hash;           // pHash
    Object.freeze(this);
  }

  // The command line's names and text: uPri uPub uSalt pHash.
  toCli() {
    return { uPri: toBase64url(this.sealed), uPub: toBase64url(this.public),
             uSalt: toBase64url(this.salt), pHash: this.hash };
  }

  [inspect]() {
    return lengths('NewUserResult', { sealed: this.sealed, public: this.public,
                                      salt: this.salt, hash: this.hash });
  }
}

// setup's result.
class SetupResult {
  constructor({ wrapped, masterPublic }) {
    this.wrapped = wrapped;            // umPri
    this.masterPublic = masterPublic;  // mPub
    Object.freeze(this);
  }

  // The command line's names and text: umPri mPub.
  toCli() {
    return { umPri: toBase64url(this.wrapped), mPub: toBase64url(this.masterPublic) };
  }

  [inspect]() {
    return lengths('SetupResult', { wrapped: this.wrapped, masterPublic: this.masterPublic });
  }
}

// changePass's result, its fields in NewUserResult's order.
class ChangePassResult {
  constructor({ sealed, salt, hash }) {
    this.sealed = sealed;  // new uPri
    this.salt = salt;      // new uSalt
    this.hash = hash;      // new pHash
    Object.freeze(this);
  }

  // The command line's names and text, in its order: uSalt uPri pHash.
  toCli() {
    return { uSalt: toBase64url(this.salt), uPri: toBase64url(this.sealed), pHash: this.hash };
  }

  [inspect]() {
    return lengths('ChangePassResult', { sealed: this.sealed, salt: this.salt,
                                         hash: this.hash });
  }
}

const newUserResult = ([sealed, publicKey, salt, hash]) =>
  new NewUserResult({ sealed, public: publicKey, salt, hash });
const setupResult = ([wrapped, masterPublic]) => new SetupResult({ wrapped, masterPublic });
const changePassResult = ([sealed, salt, hash]) => new ChangePassResult({ sealed, salt, hash });

// --- The operations -----------------------------------------------------------------------------
// Each reads its arguments in one function, shared by the Promise and the Sync form: the types
// first (a TypeError naming the argument), then the text values (InvalidInput), in that order.

// A new user's credentials: a key pair sealed under password, and the password's hash.
function newUserArgs(password) {
  checkText(password, 'password');
  checkTexts([password, 'password']);
  return [password];
}
function newUser(password) {
  return promised(() => native.newUser(...newUserArgs(password)).then(newUserResult));
}
function newUserSync(password) {
  return newUserResult(native.newUserSync(...newUserArgs(password)));
}

// A new master key pair, its private half wrapped for the user whose public key is given. A
// value without a uPub's shape fails with InvalidInput naming it, before any key is generated.
function setup(publicKey) {
  return promised(() => native.setup(checkRaw(publicKey, 'publicKey')).then(setupResult));
}
function setupSync(publicKey) {
  return setupResult(native.setupSync(checkRaw(publicKey, 'publicKey')));
}

// Whether password matches a hash that newUser or changePass made. With options.maxCost, a
// hash whose cost is above it fails with CostTooHigh before anything is computed (each step of
// bcrypt's cost doubles its work: 31 takes about a day and a half); without, any cost runs.
const checkPassOptions = ['maxCost'];
function checkPassArgs(password, hash, options) {
  checkText(password, 'password');
  if (typeof hash !== 'string') throw new TypeError(`hash must be a string, ${notA(hash)}`);
  const { maxCost } = readOptions(options, checkPassOptions);
  if (maxCost !== undefined) {
    if (typeof maxCost !== 'number') {
      throw new TypeError(`options.maxCost must be a number, ${notA(maxCost)}`);
    }
    if (!Number.isInteger(maxCost) || maxCost < 1 || maxCost > 0xffffffff) {
      throw new RangeError('options.maxCost must be a whole number from 1 to 4294967295, or ' +
                           `absent for no limit, not ${maxCost}`);
    }
  }
  checkTexts([password, 'password'], [hash, 'hash']);
  return [password, hash, maxCost ?? 0];
}
function checkPass(password, hash, options) {
  return promised(() => native.checkPass(...checkPassArgs(password, hash, options)));
}
function checkPassSync(password, hash, options) {
  return native.checkPassSync(...checkPassArgs(password, hash, options));
}

// The master key, held by the user whose credentials are given, wrapped for newPublic: the new
// user's wrapped (umPri).
function authoriseArgs(password, credentials, newPublic) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  checkRaw(newPublic, 'newPublic');
  checkTexts([password, 'password']);
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic, newPublic];
}
function authorise(password, credentials, newPublic) {
  return promised(() => native.authorise(...authoriseArgs(password, credentials, newPublic)));
}
function authoriseSync(password, credentials, newPublic) {
  return native.authoriseSync(...authoriseArgs(password, credentials, newPublic));
}

// The user's private key resealed under newPassword, with a new salt and hash. user is any
// record with salt, sealed and public (Credentials, NewUserResult). A wrong password fails with
// WrongPassword ("incorrect password").
function changePassArgs(password, newPassword, user) {
  checkText(password, 'password');
  checkText(newPassword, 'newPassword');
  checkUser(user);
  checkTexts([password, 'password'], [newPassword, 'newPassword']);
  return [password, newPassword, user.salt, user.sealed, user.public];
}
function changePass(password, newPassword, user) {
  return promised(() => native.changePass(...changePassArgs(password, newPassword, user))
    .then(changePassResult));
}
function changePassSync(password, newPassword, user) {
  return changePassResult(native.changePassSync(...changePassArgs(password, newPassword, user)));
}

// data (at most 326 bytes) encrypted under the master public key. A masterPublic without an
// mPub's shape (a uPub given in its place) fails with InvalidInput naming it.
function encryptArgs(masterPublic, data) {
  checkRaw(masterPublic, 'masterPublic');
  checkText(data, 'data');
  checkTexts([data, 'data']);
  return [masterPublic, data];
}
function encrypt(masterPublic, data) {
  return promised(() => native.encrypt(...encryptArgs(masterPublic, data)));
}
function encryptSync(masterPublic, data) {
  return native.encryptSync(...encryptArgs(masterPublic, data));
}

// --- Key IDs and envelopes (docs/key-ids.md, docs/envelopes.md) ---------------------------

// The key ID of a public key (an mPub, or a uPub or nPub, told apart by their size): 43
// characters of base64url. It names the key and nothing more: not that it is genuine, not who
// wrote what is tagged with it, not which key to encrypt to.
function keyId(publicKey) {
  return promised(() => native.keyId(checkRaw(publicKey, 'publicKey')));
}
function keyIdSync(publicKey) {
  return native.keyIdSync(checkRaw(publicKey, 'publicKey'));
}

// The key ID an envelope names for its master key: a hint that nothing checks (opening
// confirms it), for finding envelopes under a retired key without any password.
function envelopeKeyId(envelope) {
  return promised(() => native.envelopeKeyId(checkRaw(envelope, 'envelope')));
}
function envelopeKeyIdSync(envelope) {
  return native.envelopeKeyIdSync(checkRaw(envelope, 'envelope'));
}

// options.context: a string, Buffer or Uint8Array bound to an envelope (a record ID, a
// column), given again to open it; absent for none.
const envelopeOptions = ['context'];
function contextOf(options) {
  const { context } = readOptions(options, envelopeOptions);
  if (context === undefined) return undefined;
  checkText(context, 'options.context');
  checkTexts([context, 'options.context']);
  return context;
}

// data of any size sealed in an envelope under the master public key (502 bytes longer than
// data). Anyone holding mPub can make one: it says nothing about who wrote it.
function envelopeEncryptArgs(masterPublic, data, options) {
  checkRaw(masterPublic, 'masterPublic');
  checkText(data, 'data');
  checkTexts([data, 'data']);
  return [masterPublic, data, contextOf(options)];
}
function envelopeEncrypt(masterPublic, data, options) {
  return promised(() => native.envelopeEncrypt(...envelopeEncryptArgs(masterPublic, data,
                                                                       options)));
}
function envelopeEncryptSync(masterPublic, data, options) {
  return native.envelopeEncryptSync(...envelopeEncryptArgs(masterPublic, data, options));
}

// An envelope opened by a user holding the master key. Every way it can fail to open is
// BadCiphertext; a plain ciphertext of encrypt is InvalidInput naming the mix-up.
function envelopeDecryptArgs(password, credentials, envelope, options) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  checkRaw(envelope, 'envelope');
  checkTexts([password, 'password']);
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic, envelope,
          contextOf(options)];
}
function envelopeDecrypt(password, credentials, envelope, options) {
  return promised(() => native.envelopeDecrypt(...envelopeDecryptArgs(password, credentials,
                                                                      envelope, options)));
}
function envelopeDecryptSync(password, credentials, envelope, options) {
  return native.envelopeDecryptSync(...envelopeDecryptArgs(password, credentials, envelope,
                                                           options));
}

// A ciphertext that encrypt made, decrypted by a user holding the master key.
function decryptArgs(password, credentials, ciphertext) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  checkRaw(ciphertext, 'ciphertext');
  checkTexts([password, 'password']);
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic, ciphertext];
}
function decrypt(password, credentials, ciphertext) {
  return promised(() => native.decrypt(...decryptArgs(password, credentials, ciphertext)));
}
function decryptSync(password, credentials, ciphertext) {
  return native.decryptSync(...decryptArgs(password, credentials, ciphertext));
}

// --- Unlock once, decrypt many ------------------------------------------------------------------

const madeByUnlock = Symbol('made by unlock');

// A user's copy of the master key, opened once by unlock(). decrypt and authorise give what
// the functions of the same names give for the same credentials, and any number of them may
// be in progress at once. close() wipes the key at once, or as soon as the calls in progress
// end; afterwards every call fails with InvalidArgument "no unlocked key". A handle that is
// no longer reachable is wiped when it is collected.
// Set by Unlocked's static block: the handle inside an Unlocked, for rewrapTo.
let handleOf;

class Unlocked {
  // The addon's handle, kept after close() so that later calls reach the addon and fail there
  // with its error.
  #handle;
  #closed = false;

  constructor(token, handle) {
    if (token !== madeByUnlock) {
      throw new TypeError('an Unlocked key is made by kestrove.unlock()');
    }
    this.#handle = handle;
  }

  // A ciphertext decrypted with the unlocked master key.
  decrypt(ciphertext) {
    return promised(() => native.unlockedDecrypt(this.#handle, checkRaw(ciphertext, 'ciphertext')));
  }
  decryptSync(ciphertext) {
    return native.unlockedDecryptSync(this.#handle, checkRaw(ciphertext, 'ciphertext'));
  }

  // The unlocked master key wrapped for a new user's public key.
  authorise(newPublic) {
    return promised(() => native.unlockedAuthorise(this.#handle, checkRaw(newPublic, 'newPublic')));
  }
  authoriseSync(newPublic) {
    return native.unlockedAuthoriseSync(this.#handle, checkRaw(newPublic, 'newPublic'));
  }

  // A ciphertext under this key made a ciphertext of the same data under another master public
  // key, which the caller vouches for: an mPub read from a store names whatever key its writer
  // chose, so prefer rewrapTo. The data never reaches JavaScript. A masterPublic without an
  // mPub's shape (a uPub: "mPub is 448 bytes, the size of a uPub") fails with InvalidInput
  // before anything is decrypted and spends none of the handle's uses; a ciphertext that is not
  // under this master key fails with BadCiphertext.
  rewrap(masterPublic, ciphertext) {
    return promised(() => native.unlockedRewrap(this.#handle, ...rewrapArgs(masterPublic,
                                                                            ciphertext)));
  }
  rewrapSync(masterPublic, ciphertext) {
    return native.unlockedRewrapSync(this.#handle, ...rewrapArgs(masterPublic, ciphertext));
  }

  // rewrap to the master key of target, an Unlocked key (a rotation's handle, or one unlocked
  // from the new key's stored values) that vouches for it: no value read from a store can name
  // another. Only target's public half is read; none of its uses is spent. A closed target is
  // InvalidArgument "target: no unlocked key", an expired one HandleExpired "target: ...",
  // before anything is decrypted.
  rewrapTo(target, ciphertext) {
    return promised(() => native.unlockedRewrapTo(this.#handle, targetHandle(target),
                                                  checkRaw(ciphertext, 'ciphertext')));
  }
  rewrapToSync(target, ciphertext) {
    return native.unlockedRewrapToSync(this.#handle, targetHandle(target),
                                       checkRaw(ciphertext, 'ciphertext'));
  }

  // The handle of another Unlocked, for rewrapTo, without showing it to anyone else.
  static {
    handleOf = (value) => (value !== null && typeof value === 'object' && #handle in value
      ? value.#handle : undefined);
  }

  // An envelope opened with the unlocked master key (one use).
  envelopeDecrypt(envelope, options) {
    return promised(() => native.unlockedEnvelopeDecrypt(
      this.#handle, checkRaw(envelope, 'envelope'), contextOf(options)));
  }
  envelopeDecryptSync(envelope, options) {
    return native.unlockedEnvelopeDecryptSync(this.#handle, checkRaw(envelope, 'envelope'),
                                              contextOf(options));
  }

  // The envelope's data key wrapped again for masterPublic (a rotation's new mPub), the body
  // left as it is: the same cost whatever its size. The data key stays the same: after
  // removing someone who may have kept it, use envelopeRekey.
  envelopeRewrap(masterPublic, envelope) {
    return promised(() => native.unlockedEnvelopeRewrap(
      this.#handle, checkRaw(masterPublic, 'masterPublic'), checkRaw(envelope, 'envelope')));
  }
  envelopeRewrapSync(masterPublic, envelope) {
    return native.unlockedEnvelopeRewrapSync(this.#handle, checkRaw(masterPublic, 'masterPublic'),
                                             checkRaw(envelope, 'envelope'));
  }

  // The envelope opened (with options.context) and sealed again, with the same context, under
  // a new data key for masterPublic.
  envelopeRekey(masterPublic, envelope, options) {
    return promised(() => native.unlockedEnvelopeRekey(
      this.#handle, checkRaw(masterPublic, 'masterPublic'), checkRaw(envelope, 'envelope'),
      contextOf(options)));
  }
  envelopeRekeySync(masterPublic, envelope, options) {
    return native.unlockedEnvelopeRekeySync(this.#handle, checkRaw(masterPublic, 'masterPublic'),
                                            checkRaw(envelope, 'envelope'), contextOf(options));
  }

  // A new master key wrapped for publicKey (usually the caller's own uPub), as setup makes it,
  // and an Unlocked key on it that needs no unlock, with this one's limits counted afresh. This
  // key is left as it was: the rotation spends none of its uses.
  rotate(publicKey) {
    return promised(() => native.unlockedRotate(this.#handle, checkRaw(publicKey, 'publicKey'))
      .then(rotateResult));
  }
  rotateSync(publicKey) {
    return rotateResult(native.unlockedRotateSync(this.#handle, checkRaw(publicKey, 'publicKey')));
  }

  // What is left of the key's limits: { usesLeft, idleSecondsLeft, ageSecondsLeft, expired },
  // each left value null where the key has no such limit, seconds rounded up. Nothing secret.
  // Throws InvalidArgument once closed.
  status() {
    return native.status(this.#handle);
  }

  // Wipes and releases the key: now, or when the calls in progress end. Idempotent.
  close() {
    native.close(this.#handle);
    this.#closed = true;
  }

  // Whether close() has been called.
  get closed() {
    return this.#closed;
  }

  [inspect]() {
    return `Unlocked <${this.closed ? 'closed' : 'open'}>`;
  }
}

// `using key = ...` closes it at the end of the block, where the runtime has Symbol.dispose.
if (typeof Symbol.dispose === 'symbol') {
  Unlocked.prototype[Symbol.dispose] = function dispose() { this.close(); };
}

function unlocked(handle) {
  return new Unlocked(madeByUnlock, handle);
}

function targetHandle(target) {
  const handle = handleOf(target);
  if (handle === undefined) {
    throw new TypeError(`target must be a kestrove.Unlocked, ${notA(target)}`);
  }
  return handle;
}

function rewrapArgs(masterPublic, ciphertext) {
  return [checkRaw(masterPublic, 'masterPublic'), checkRaw(ciphertext, 'ciphertext')];
}

// rotate's result: the new master key as setup gives it, and the Unlocked key on it.
class RotateResult {
  constructor({ wrapped, masterPublic, handle }) {
    this.wrapped = wrapped;            // umPri
    this.masterPublic = masterPublic;  // mPub
    this.handle = handle;
    Object.freeze(this);
  }

  // The command line's names and text: umPri mPub.
  toCli() {
    return { umPri: toBase64url(this.wrapped), mPub: toBase64url(this.masterPublic) };
  }

  [inspect]() {
    return `RotateResult { wrapped: <${this.wrapped.length} bytes>, ` +
           `masterPublic: <${this.masterPublic.length} bytes>, handle: ${this.handle[inspect]()} }`;
  }
}

const rotateResult = ([wrapped, masterPublic, handle]) =>
  new RotateResult({ wrapped, masterPublic, handle: unlocked(handle) });

// unlock's limits: each absent (or null) for none, else a whole number from 1 to the most the
// library counts (uses: the largest exact integer of a number; seconds: 32 bits).
const unlockLimits = [['maxUses', Number.MAX_SAFE_INTEGER], ['idleSeconds', 0xffffffff],
                      ['maxAgeSeconds', 0xffffffff]];
const unlockOptions = unlockLimits.map(([name]) => name);
function readLimits(options) {
  const given = readOptions(options, unlockOptions);
  return unlockLimits.map(([name, largest]) => {
    const value = given[name];
    if (value === undefined || value === null) return null;
    if (typeof value !== 'number') {
      throw new TypeError(`options.${name} must be a number, ${notA(value)}`);
    }
    if (!Number.isInteger(value) || value < 1 || value > largest) {
      throw new RangeError(`options.${name} must be a whole number from 1 to ${largest}, or ` +
                           `absent for no limit, not ${value}`);
    }
    return value;
  });
}

// Opens the user's copy of the master key once, for many decryptions. options may limit the
// key's life: maxUses private-key operations (decrypt, authorise and rewrap calls, failed ones
// included), idleSeconds since the last of them, maxAgeSeconds since the unlock. At a limit the
// key is wiped at once (by a thread of the library when no call comes), and every later call
// fails with HandleExpired.
function unlockArgs(password, credentials, options) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  const limits = readLimits(options);
  checkTexts([password, 'password']);
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic, ...limits];
}
function unlock(password, credentials, options) {
  return promised(() => native.unlock(...unlockArgs(password, credentials, options))
    .then(unlocked));
}
function unlockSync(password, credentials, options) {
  return unlocked(native.unlockSync(...unlockArgs(password, credentials, options)));
}

// The C library's version, which is this package's (version).
function libraryVersion() {
  return native.version();
}

// What kestrove runs on: { version, libcrypto, libcryptoVersion }, the C library's version, where
// its libcrypto is ("built into <path of libkestrove.so.0>": its own copy, not Node's OpenSSL nor
// the system's) and that libcrypto's version text.
function runtime() {
  return native.runtime();
}

// Throws InvalidInput, naming the value, unless value has the shape of the stored value the
// command line calls name, as kestrove makes it ("mPub is 448 bytes, the size of a uPub").
// Keys are bytes; pHash may be a string. Synchronous: it reads sizes and a few bits, no more.
const valueNames = ['mPub', 'uPub', 'nPub', 'umPri', 'uSalt', 'uPri', 'pHash'];
function checkValue(name, value) {
  if (typeof name !== 'string') throw new TypeError(`name must be a string, ${notA(name)}`);
  if (!valueNames.includes(name)) {
    throw new RangeError(`name must be one of ${valueNames.join(', ')}, not "${name}"`);
  }
  if (name === 'pHash') {
    checkText(value, name);
    checkTexts([value, name]);
  } else {
    checkRaw(value, name);
  }
  native.checkValue(name, value);
}

module.exports = {
  KestroveError, InternalError, InvalidInput, WrongPassword, MismatchedCredentials, BadCiphertext,
  CostTooHigh, NoMemory, InvalidArgument, HandleExpired, UnsafeHost,
  Credentials, NewUserResult, SetupResult, ChangePassResult, Unlocked, RotateResult,
  newUser, newUserSync, setup, setupSync, checkPass, checkPassSync, authorise, authoriseSync,
  changePass, changePassSync, encrypt, encryptSync, decrypt, decryptSync, unlock, unlockSync,
  toBase64url, fromBase64url, libraryVersion, version, runtime, checkValue,
  keyId, keyIdSync, envelopeKeyId, envelopeKeyIdSync, envelopeEncrypt, envelopeEncryptSync,
  envelopeDecrypt, envelopeDecryptSync,
};

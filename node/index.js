// SPDX-License-Identifier: Apache-2.0
// kestrove for Node.js: the key custody operations of the kestrove command, in-process over its
// C library (libkestrove.so.0), through a Node-API addon.
//
// Every operation returns a Promise and does its work on libuv's thread pool, so that a key
// generation never stalls the event loop; each has a ...Sync twin for scripts. Keys, salts,
// sealed keys and ciphertexts are Buffers (any Uint8Array is taken); passwords and data are
// strings (UTF-8) or Buffers. Failures are KestroveErrors whose class names the reason.
'use strict';

const crypto = require('node:crypto');
const util = require('node:util');

// node-gyp builds Release, or Debug with --debug.
function loadAddon() {
  for (const type of ['Release', 'Debug']) {
    try {
      return require(`./build/${type}/kestrove.node`);
    } catch (e) {
      if (e.code === 'MODULE_NOT_FOUND') continue;
      throw new Error(`kestrove: cannot load its addon (${e.message}); the C library ` +
                      'libkestrove.so.0 is in the Debian package libkestrove0', { cause: e });
    }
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
};
const errorClasses = {};
const errorOfReason = new Map();
for (const [reason, name] of Object.entries(reasons)) {
  // A class per reason whose .name is its own, without eight near-copies of the same code.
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
  NoMemory, InvalidArgument,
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

// isUint8Array rather than instanceof: a Buffer or Uint8Array from another realm (a vm
// context) is one too.
const { isUint8Array } = util.types;

function checkRaw(value, name) {
  if (!isUint8Array(value)) {
    throw new TypeError(`${name} must be a Buffer or Uint8Array, not ${typeName(value)}`);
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
    throw new TypeError(`${name} must be a string, Buffer or Uint8Array, not ${typeName(value)}`);
  }
}

function checkCredentials(value, name = 'credentials') {
  if (!(value instanceof Credentials)) {
    throw new TypeError(`${name} must be a kestrove.Credentials, not ${typeName(value)}`);
  }
  return value;
}

// changePass takes any record of a user's own three values: Credentials, NewUserResult.
function checkUser(value) {
  if (value === null || typeof value !== 'object') {
    throw new TypeError('user must be a record with salt, sealed and public (Credentials, ' +
                        `NewUserResult), not ${typeName(value)}`);
  }
  for (const field of ['salt', 'sealed', 'public']) checkRaw(value[field], `user.${field}`);
  return value;
}

// An operation whose arguments have the right types: a fault found in their values before it
// starts (a lone surrogate) rejects its Promise, as its own failures do; the Sync twin throws.
function promised(check, run) {
  const fault = check();
  return fault ? Promise.reject(fault) : run();
}

function synced(check, run) {
  const fault = check();
  if (fault) throw fault;
  return run();
}

// --- base64url, the command line's encoding ------------------------------------------------------

// The unpadded base64url text of bytes (RFC 4648, section 5): how the command line shows every
// key, salt, sealed key and ciphertext.
function toBase64url(data) {
  return native.base64urlEncode(checkRaw(data, 'data'));
}

// Bytes from base64url text, read exactly as the command line reads its options: no padding,
// CR and LF skipped wherever they are. Anything else throws InvalidInput with the command
// line's text, "illegal base64 data at input byte <n>" (n counted in bytes of the UTF-8 text).
function fromBase64url(text) {
  if (typeof text !== 'string') {
    throw new TypeError(`text must be a string, not ${typeName(text)}`);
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
    if (values === null || typeof values !== 'object') {
      throw new TypeError('Credentials takes an object with salt, sealed, public, wrapped and ' +
                          `masterPublic, not ${typeName(values)}`);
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
    if (master === null || typeof master !== 'object') {
      throw new TypeError('master must be a record with wrapped and masterPublic (SetupResult), ' +
                          `not ${typeName(master)}`);
    }
    return new Credentials({ salt: user.salt, sealed: user.sealed, public: user.public,
                             wrapped: master.wrapped, masterPublic: master.masterPublic });
  }

  // The record from an object with the command line's names and base64url text (uSalt uPri
  // uPub umPri mPub; other keys, such as pHash, are ignored), as a stored row read from JSON
  // gives it. A missing or unreadable value throws InvalidInput naming it.
  static fromCli(values) {
    if (values === null || typeof values !== 'object') {
      throw new TypeError('values must be an object of the command line\'s names and base64url ' +
                          `text, not ${typeName(values)}`);
    }
    const fields = {};
    for (const [field, name] of cliNames) {
      const text = values[name];
      if (text === undefined) throw new InvalidInput(`missing ${name}`);
      if (typeof text !== 'string') {
        throw new InvalidInput(`${name}: base64url text expected, not ${typeName(text)}`);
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

// A new user's credentials: a key pair sealed under password, and the password's hash.
function newUser(password) {
  checkText(password, 'password');
  return promised(() => textFault(password, 'password'),
                  () => native.newUser(password).then(newUserResult));
}
function newUserSync(password) {
  checkText(password, 'password');
  return synced(() => textFault(password, 'password'),
                () => newUserResult(native.newUserSync(password)));
}

// A new master key pair, its private half wrapped for the user whose public key is given.
function setup(publicKey) {
  checkRaw(publicKey, 'publicKey');
  return native.setup(publicKey).then(setupResult);
}
function setupSync(publicKey) {
  checkRaw(publicKey, 'publicKey');
  return setupResult(native.setupSync(publicKey));
}

// Whether password matches a hash that newUser or changePass made. With options.maxCost, a
// hash whose cost is above it fails with CostTooHigh before anything is computed (each step of
// bcrypt's cost doubles its work: 31 takes about a day and a half); without, any cost runs.
function checkPassArgs(password, hash, options) {
  checkText(password, 'password');
  if (typeof hash !== 'string') throw new TypeError(`hash must be a string, not ${typeName(hash)}`);
  if (options === undefined) return 0;
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`options must be an object, not ${typeName(options)}`);
  }
  const { maxCost } = options;
  if (maxCost === undefined) return 0;
  if (typeof maxCost !== 'number') {
    throw new TypeError(`options.maxCost must be a number, not ${typeName(maxCost)}`);
  }
  if (!Number.isInteger(maxCost) || maxCost < 1 || maxCost > 0xffffffff) {
    throw new RangeError('options.maxCost must be a whole number from 1 to 4294967295, or ' +
                         `absent for no limit, not ${maxCost}`);
  }
  return maxCost;
}
const checkPassFault = (password, hash) =>
  textFault(password, 'password') || textFault(hash, 'hash');
function checkPass(password, hash, options) {
  const maxCost = checkPassArgs(password, hash, options);
  return promised(() => checkPassFault(password, hash),
                  () => native.checkPass(password, hash, maxCost));
}
function checkPassSync(password, hash, options) {
  const maxCost = checkPassArgs(password, hash, options);
  return synced(() => checkPassFault(password, hash),
                () => native.checkPassSync(password, hash, maxCost));
}

// The master key, held by the user whose credentials are given, wrapped for newPublic: the new
// user's wrapped (umPri).
function authoriseArgs(password, credentials, newPublic) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  checkRaw(newPublic, 'newPublic');
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic, newPublic];
}
function authorise(password, credentials, newPublic) {
  const args = authoriseArgs(password, credentials, newPublic);
  return promised(() => textFault(password, 'password'), () => native.authorise(...args));
}
function authoriseSync(password, credentials, newPublic) {
  const args = authoriseArgs(password, credentials, newPublic);
  return synced(() => textFault(password, 'password'), () => native.authoriseSync(...args));
}

// The user's private key resealed under newPassword, with a new salt and hash. user is any
// record with salt, sealed and public (Credentials, NewUserResult). A wrong password fails with
// WrongPassword ("incorrect password").
function changePassArgs(password, newPassword, user) {
  checkText(password, 'password');
  checkText(newPassword, 'newPassword');
  checkUser(user);
  return [password, newPassword, user.salt, user.sealed, user.public];
}
const changePassFault = (password, newPassword) =>
  textFault(password, 'password') || textFault(newPassword, 'newPassword');
function changePass(password, newPassword, user) {
  const args = changePassArgs(password, newPassword, user);
  return promised(() => changePassFault(password, newPassword),
                  () => native.changePass(...args).then(changePassResult));
}
function changePassSync(password, newPassword, user) {
  const args = changePassArgs(password, newPassword, user);
  return synced(() => changePassFault(password, newPassword),
                () => changePassResult(native.changePassSync(...args)));
}

// data (at most 326 bytes) encrypted under the master public key.
function encrypt(masterPublic, data) {
  checkRaw(masterPublic, 'masterPublic');
  checkText(data, 'data');
  return promised(() => textFault(data, 'data'), () => native.encrypt(masterPublic, data));
}
function encryptSync(masterPublic, data) {
  checkRaw(masterPublic, 'masterPublic');
  checkText(data, 'data');
  return synced(() => textFault(data, 'data'), () => native.encryptSync(masterPublic, data));
}

// A ciphertext that encrypt made, decrypted by a user holding the master key.
function decryptArgs(password, credentials, ciphertext) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  checkRaw(ciphertext, 'ciphertext');
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic, ciphertext];
}
function decrypt(password, credentials, ciphertext) {
  const args = decryptArgs(password, credentials, ciphertext);
  return promised(() => textFault(password, 'password'), () => native.decrypt(...args));
}
function decryptSync(password, credentials, ciphertext) {
  const args = decryptArgs(password, credentials, ciphertext);
  return synced(() => textFault(password, 'password'), () => native.decryptSync(...args));
}

// --- Unlock once, decrypt many ------------------------------------------------------------------

const madeByUnlock = Symbol('made by unlock');

// A user's copy of the master key, opened once by unlock(). decrypt and authorise give what
// the functions of the same names give for the same credentials, and any number of them may
// be in progress at once. close() wipes the key at once, or as soon as the calls in progress
// end; afterwards every call fails with InvalidArgument "no unlocked key". A handle that is
// no longer reachable is wiped when it is collected.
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
    return native.unlockedDecrypt(this.#handle, checkRaw(ciphertext, 'ciphertext'));
  }
  decryptSync(ciphertext) {
    return native.unlockedDecryptSync(this.#handle, checkRaw(ciphertext, 'ciphertext'));
  }

  // The unlocked master key wrapped for a new user's public key.
  authorise(newPublic) {
    return native.unlockedAuthorise(this.#handle, checkRaw(newPublic, 'newPublic'));
  }
  authoriseSync(newPublic) {
    return native.unlockedAuthoriseSync(this.#handle, checkRaw(newPublic, 'newPublic'));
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

// Opens the user's copy of the master key once, for many decryptions.
function unlockArgs(password, credentials) {
  checkText(password, 'password');
  const c = checkCredentials(credentials);
  return [password, c.salt, c.sealed, c.public, c.wrapped, c.masterPublic];
}
function unlock(password, credentials) {
  const args = unlockArgs(password, credentials);
  return promised(() => textFault(password, 'password'),
                  () => native.unlock(...args).then(unlocked));
}
function unlockSync(password, credentials) {
  const args = unlockArgs(password, credentials);
  return synced(() => textFault(password, 'password'), () => unlocked(native.unlockSync(...args)));
}

// The C library's version, which is this package's.
function libraryVersion() {
  return native.version();
}

module.exports = {
  KestroveError, InternalError, InvalidInput, WrongPassword, MismatchedCredentials, BadCiphertext,
  CostTooHigh, NoMemory, InvalidArgument,
  Credentials, NewUserResult, SetupResult, ChangePassResult, Unlocked,
  newUser, newUserSync, setup, setupSync, checkPass, checkPassSync, authorise, authoriseSync,
  changePass, changePassSync, encrypt, encryptSync, decrypt, decryptSync, unlock, unlockSync,
  toBase64url, fromBase64url, libraryVersion,
};

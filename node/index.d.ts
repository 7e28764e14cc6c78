// SPDX-License-Identifier: Apache-2.0
// Type declarations of the kestrove package (index.js). Every function returning a Promise
// reports every failure through it, a wrong argument included (a rejection, never a throw);
// the ...Sync twins throw. An options object with a name not declared here is refused.
/// <reference types="node" />

/** A password or data: a string, taken as its UTF-8 encoding, or bytes. */
export type Text = string | Uint8Array;

/** The reasons a failure can have, as the C library's kestrove_reason_name gives them. */
export type Reason =
  | 'internal_error'
  | 'invalid_input'
  | 'wrong_password'
  | 'mismatched_credentials'
  | 'bad_ciphertext'
  | 'cost_too_high'
  | 'no_memory'
  | 'invalid_argument'
  | 'handle_expired'
  | 'unsafe_host';

/** A failed operation: `message` is the command line's text, `reason` the stable reason. */
export class KestroveError extends Error {
  constructor(message: string, reason?: string);
  readonly reason: Reason | string;
}
/** libcrypto or the random source failed (rare). */
export class InternalError extends KestroveError {
  constructor(message: string);
  readonly reason: 'internal_error';
}
/** A value's encoding, size or form is wrong: bad base64url, a key too large or too short, an
 * even modulus, an unreadable hash, a stored record without one of its values. */
export class InvalidInput extends KestroveError {
  constructor(message: string);
  readonly reason: 'invalid_input';
}
/** The password does not open the sealed key. */
export class WrongPassword extends KestroveError {
  constructor(message: string);
  readonly reason: 'wrong_password';
}
/** The password opens the seal, but the wrapped master key or master public key do not belong
 * to it. */
export class MismatchedCredentials extends KestroveError {
  constructor(message: string);
  readonly reason: 'mismatched_credentials';
}
/** The ciphertext does not decrypt under the master key. */
export class BadCiphertext extends KestroveError {
  constructor(message: string);
  readonly reason: 'bad_ciphertext';
}
/** A hash's cost is above `options.maxCost`; nothing was computed. */
export class CostTooHigh extends KestroveError {
  constructor(message: string);
  readonly reason: 'cost_too_high';
}
/** Memory ran out. */
export class NoMemory extends KestroveError {
  constructor(message: string);
  readonly reason: 'no_memory';
}
/** A call the interface does not allow: a handle used after `close()`. */
export class InvalidArgument extends KestroveError {
  constructor(message: string);
  readonly reason: 'invalid_argument';
}

/** An Unlocked key reached one of the limits unlock() gave it (uses, idle time, age) and its key
 * was wiped: unlock again from the credentials. */
export class HandleExpired extends KestroveError {
  constructor(message: string);
  readonly reason: 'handle_expired';
}
/** The process put a hook of its own into libcrypto (an engine made default for RSA or random
 * numbers, a random or RSA method) that would see keys or random values: nothing was done. */
export class UnsafeHost extends KestroveError {
  constructor(message: string);
  readonly reason: 'unsafe_host';
}

/** The command line's names and base64url text of a user's stored values. */
export interface CliCredentials {
  uSalt: string;
  uPri: string;
  uPub: string;
  umPri: string;
  mPub: string;
}

/** Anything holding a user's own stored values: Credentials, NewUserResult. */
export interface UserRecord {
  readonly salt: Uint8Array;
  readonly sealed: Uint8Array;
  readonly public: Uint8Array;
}

/** Anything holding a user's copy of the master key and the master public key: SetupResult,
 * Credentials. */
export interface MasterRecord {
  readonly wrapped: Uint8Array;
  readonly masterPublic: Uint8Array;
}

/** The five stored values a user needs to open the master key, as one frozen record. */
export class Credentials implements UserRecord, MasterRecord {
  constructor(values: {
    salt: Uint8Array;
    sealed: Uint8Array;
    public: Uint8Array;
    wrapped: Uint8Array;
    masterPublic: Uint8Array;
  });
  /** uSalt: the seal's salt, 16 bytes. */
  readonly salt: Uint8Array;
  /** uPri: the sealed private key. */
  readonly sealed: Uint8Array;
  /** uPub: the user's public key, 448 bytes. */
  readonly public: Uint8Array;
  /** umPri: the master key wrapped for the user. */
  readonly wrapped: Uint8Array;
  /** mPub: the master public key, 384 bytes. */
  readonly masterPublic: Uint8Array;
  /** The record of a user holding a copy of the master key. */
  static of(user: UserRecord, master: MasterRecord): Credentials;
  /** The record from the command line's names and base64url text; other keys are ignored. A
   * missing or unreadable value throws InvalidInput naming it. */
  static fromCli(values: Readonly<Record<string, unknown>>): Credentials;
  /** The command line's names and base64url text: uPri uPub uSalt umPri mPub. */
  toCli(): CliCredentials;
  /** Whether two records hold the same values, compared in constant time. */
  equals(other: unknown): boolean;
}

/** newUser's result. */
export class NewUserResult implements UserRecord {
  private constructor();
  /** uPri */
  readonly sealed: Buffer;
  /** uPub */
  readonly public: Buffer;
  /** uSalt */
  readonly salt: Buffer;
  /** pHash */
  readonly hash: string;
  toCli(): { uPri: string; uPub: string; uSalt: string; pHash: string };
}

/** setup's result. */
export class SetupResult implements MasterRecord {
  private constructor();
  /** umPri */
  readonly wrapped: Buffer;
  /** mPub */
  readonly masterPublic: Buffer;
  toCli(): { umPri: string; mPub: string };
}

/** changePass's result. */
export class ChangePassResult {
  private constructor();
  /** the new uPri */
  readonly sealed: Buffer;
  /** the new uSalt */
  readonly salt: Buffer;
  /** the new pHash */
  readonly hash: string;
  toCli(): { uSalt: string; uPri: string; pHash: string };
}

/** A user's copy of the master key, opened once by unlock(). */
export class Unlocked {
  private constructor();
  /** A ciphertext decrypted with the unlocked master key. */
  decrypt(ciphertext: Uint8Array): Promise<Buffer>;
  decryptSync(ciphertext: Uint8Array): Buffer;
  /** The unlocked master key wrapped for a new user's public key. */
  authorise(newPublic: Uint8Array): Promise<Buffer>;
  authoriseSync(newPublic: Uint8Array): Buffer;
  /** A ciphertext under this key made one of the same data under another master public key,
   * which the caller vouches for (prefer rewrapTo); the data never reaches JavaScript.
   * InvalidInput for a masterPublic without an mPub's shape, before anything is decrypted and
   * spending no use; BadCiphertext for a ciphertext not under this key. */
  rewrap(masterPublic: Uint8Array, ciphertext: Uint8Array): Promise<Buffer>;
  rewrapSync(masterPublic: Uint8Array, ciphertext: Uint8Array): Buffer;
  /** rewrap to the master key of target (a rotation's handle, or a key unlocked from the new
   * key's stored values), which vouches for it; none of target's uses is spent. */
  rewrapTo(target: Unlocked, ciphertext: Uint8Array): Promise<Buffer>;
  rewrapToSync(target: Unlocked, ciphertext: Uint8Array): Buffer;
  /** A new master key wrapped for publicKey, as setup makes it, and a key on it that needs no
   * unlock, with this key's limits counted afresh. This key is left as it was. */
  rotate(publicKey: Uint8Array): Promise<RotateResult>;
  rotateSync(publicKey: Uint8Array): RotateResult;
  /** An envelope opened with the unlocked master key (one use). BadCiphertext for every way it
   * can fail to open. */
  envelopeDecrypt(envelope: Uint8Array, options?: EnvelopeOptions): Promise<Buffer>;
  envelopeDecryptSync(envelope: Uint8Array, options?: EnvelopeOptions): Buffer;
  /** The envelope's data key wrapped again for masterPublic, the body left as it is. The data
   * key stays the same: use envelopeRekey after removing someone who may have kept it. */
  envelopeRewrap(masterPublic: Uint8Array, envelope: Uint8Array): Promise<Buffer>;
  envelopeRewrapSync(masterPublic: Uint8Array, envelope: Uint8Array): Buffer;
  /** The envelope sealed again, with the same context, under a new data key for masterPublic. */
  envelopeRekey(masterPublic: Uint8Array, envelope: Uint8Array,
                options?: EnvelopeOptions): Promise<Buffer>;
  envelopeRekeySync(masterPublic: Uint8Array, envelope: Uint8Array,
                    options?: EnvelopeOptions): Buffer;
  /** What is left of the key's limits; InvalidArgument once closed. */
  status(): HandleStatus;
  /** Wipes and releases the key: now, or when the calls in progress end. Idempotent. */
  close(): void;
  /** Whether close() has been called. */
  readonly closed: boolean;
  [Symbol.dispose](): void;
}

/** Unlocked.rotate's result: the new master key as setup gives it, and a key on it. */
export class RotateResult implements MasterRecord {
  private constructor();
  /** umPri: the new master key wrapped for the public key given. */
  readonly wrapped: Buffer;
  /** mPub: the new master public key. */
  readonly masterPublic: Buffer;
  /** The new master key, unlocked. */
  readonly handle: Unlocked;
  toCli(): { umPri: string; mPub: string };
}

/** What is left of an Unlocked key's limits: null where it has no limit of that kind. Seconds
 * are rounded up. */
export interface HandleStatus {
  readonly usesLeft: number | null;
  readonly idleSecondsLeft: number | null;
  readonly ageSecondsLeft: number | null;
  /** Whether a limit was reached and the key wiped. */
  readonly expired: boolean;
}

/** Limits on an Unlocked key's life, each absent or null for none. At a limit the key is wiped
 * and every later call fails with HandleExpired. */
export interface UnlockOptions {
  /** Private-key operations (decrypt, authorise, rewrap; failed ones too): 1 to 2**53 - 1. */
  maxUses?: number | null;
  /** Seconds since the last such operation, or since the unlock: 1 to 4294967295. */
  idleSeconds?: number | null;
  /** Seconds since the unlock: 1 to 4294967295. */
  maxAgeSeconds?: number | null;
}

/** What kestrove runs on. */
export interface Runtime {
  /** The C library's version. */
  readonly version: string;
  /** The libcrypto file the library's calls are bound to ("/usr/lib/.../libcrypto.so.3"). */
  readonly libcrypto: string;
  /** That libcrypto's version text ("OpenSSL 3.0.x ..."). */
  readonly libcryptoVersion: string;
}

/** The command line's names of the stored values checkValue knows. */
export type ValueName = 'mPub' | 'uPub' | 'nPub' | 'umPri' | 'uSalt' | 'uPri' | 'pHash';

export interface CheckPassOptions {
  /** The highest cost to run (1 to 4294967295); a hash above it fails with CostTooHigh. */
  maxCost?: number;
}

/** A new user's credentials: a key pair sealed under password, and the password's hash. */
export function newUser(password: Text): Promise<NewUserResult>;
export function newUserSync(password: Text): NewUserResult;
/** A new master key pair, its private half wrapped for the user whose public key is given. */
export function setup(publicKey: Uint8Array): Promise<SetupResult>;
export function setupSync(publicKey: Uint8Array): SetupResult;
/** Whether password matches a hash that newUser or changePass made. */
export function checkPass(
  password: Text, hash: string, options?: CheckPassOptions
): Promise<boolean>;
export function checkPassSync(password: Text, hash: string, options?: CheckPassOptions): boolean;
/** The master key wrapped for newPublic by a user who holds it: the new user's umPri. */
export function authorise(
  password: Text, credentials: Credentials, newPublic: Uint8Array
): Promise<Buffer>;
export function authoriseSync(
  password: Text, credentials: Credentials, newPublic: Uint8Array
): Buffer;
/** The user's private key resealed under newPassword, with a new salt and hash. */
export function changePass(
  password: Text, newPassword: Text, user: UserRecord
): Promise<ChangePassResult>;
export function changePassSync(
  password: Text, newPassword: Text, user: UserRecord
): ChangePassResult;
/** data (at most 326 bytes) encrypted under the master public key. */
export function encrypt(masterPublic: Uint8Array, data: Text): Promise<Buffer>;
export function encryptSync(masterPublic: Uint8Array, data: Text): Buffer;
/** A ciphertext that encrypt made, decrypted by a user holding the master key. */
export function decrypt(
  password: Text, credentials: Credentials, ciphertext: Uint8Array
): Promise<Buffer>;
export function decryptSync(
  password: Text, credentials: Credentials, ciphertext: Uint8Array
): Buffer;
/** Opens the user's copy of the master key once, for many decryptions, with optional limits. */
export function unlock(
  password: Text, credentials: Credentials, options?: UnlockOptions
): Promise<Unlocked>;
export function unlockSync(
  password: Text, credentials: Credentials, options?: UnlockOptions
): Unlocked;
/** The unpadded base64url text of bytes, as the command line shows every value. */
export function toBase64url(data: Uint8Array): string;
/** Bytes from base64url text, read exactly as the command line reads its options. */
export function fromBase64url(text: string): Buffer;
/** The C library's version, which is this package's. */
export function libraryVersion(): string;
/** The C library's version, and the libcrypto it runs on. */
export function runtime(): Runtime;
/** Throws InvalidInput, naming the value, unless value has the shape of the stored value the
 * command line calls name, as kestrove makes it. Keys are bytes; pHash may be a string. */
/** An envelope's options: a context (a record ID, a column) bound to it, given again to open it. */
export interface EnvelopeOptions {
  context?: Text;
}
/** The key ID of an mPub, uPub or nPub: 43 characters of base64url. It names the key and
 * nothing more. */
export function keyId(publicKey: Uint8Array): Promise<string>;
export function keyIdSync(publicKey: Uint8Array): string;
/** The key ID an envelope names for its master key: an unauthenticated hint. */
export function envelopeKeyId(envelope: Uint8Array): Promise<string>;
export function envelopeKeyIdSync(envelope: Uint8Array): string;
/** data of any size sealed in an envelope under the master public key. */
export function envelopeEncrypt(
  masterPublic: Uint8Array, data: Text, options?: EnvelopeOptions
): Promise<Buffer>;
export function envelopeEncryptSync(
  masterPublic: Uint8Array, data: Text, options?: EnvelopeOptions
): Buffer;
/** An envelope opened by a user holding the master key. */
export function envelopeDecrypt(
  password: Text, credentials: Credentials, envelope: Uint8Array, options?: EnvelopeOptions
): Promise<Buffer>;
export function envelopeDecryptSync(
  password: Text, credentials: Credentials, envelope: Uint8Array, options?: EnvelopeOptions
): Buffer;
export function checkValue(name: ValueName, value: Uint8Array): void;
export function checkValue(name: 'pHash', value: Text): void;
/** The package's version (package.json's), which is the project's: the same as libraryVersion(). */
export const version: string;

// SPDX-License-Identifier: Apache-2.0
// Every export of the package, used as an application would, checked by tsc --strict (never
// run). The @ts-expect-error lines are mistakes the declarations must refuse.
import * as kestrove from '../..';
import {
  BadCiphertext, ChangePassResult, Credentials, HandleStatus, KestroveError, NewUserResult, Reason,
  RotateResult, Runtime, SetupResult, Unlocked,
} from '../..';

async function cycle(): Promise<void> {
  const alice: NewUserResult = await kestrove.newUser('alice secret');
  const bob = kestrove.newUserSync(Buffer.from('bob secret'));
  const master: SetupResult = await kestrove.setup(alice.public);
  const other = kestrove.setupSync(new Uint8Array(bob.public));
  const creds = Credentials.of(alice, master);
  const row = { ...alice.toCli(), ...master.toCli() };
  const stored: Credentials = Credentials.fromCli(JSON.parse(JSON.stringify(row)));
  const made = new Credentials({
    salt: stored.salt, sealed: stored.sealed, public: stored.public, wrapped: other.wrapped,
    masterPublic: other.masterPublic,
  });
  const same: boolean = stored.equals(creds) && !made.equals(creds);
  const cli: { uSalt: string; uPri: string } = creds.toCli();
  const ok: boolean = await kestrove.checkPass('alice secret', alice.hash, { maxCost: 12 });
  const okSync: boolean = kestrove.checkPassSync('alice secret', alice.hash);
  const ct: Buffer = await kestrove.encrypt(master.masterPublic, 'the launch code is 0000');
  const ct2 = kestrove.encryptSync(master.masterPublic, Buffer.from([0, 1]));
  const plain: Buffer = await kestrove.decrypt('alice secret', creds, ct);
  const plain2: Buffer = kestrove.decryptSync('alice secret', creds, ct2);
  const bobWrapped: Buffer = await kestrove.authorise('alice secret', creds, bob.public);
  const bobWrapped2 = kestrove.authoriseSync('alice secret', creds, bob.public);
  const changed: ChangePassResult = await kestrove.changePass('alice secret', 'new', alice);
  const changed2 = kestrove.changePassSync('new', 'newer', { ...creds, ...changed });
  const changedCli: { uSalt: string; uPri: string; pHash: string } = changed2.toCli();
  const key: Unlocked = await kestrove.unlock('alice secret', creds);
  const fromKey: Buffer = await key.decrypt(ct);
  const fromKeySync: Buffer = key.decryptSync(ct);
  const wrapped: Buffer = await key.authorise(bob.public);
  const wrappedSync: Buffer = key.authoriseSync(bob.public);
  key.close();
  const closed: boolean = key.closed;
  const key2 = kestrove.unlockSync('alice secret', creds);
  key2[Symbol.dispose]();
  const text: string = kestrove.toBase64url(ct);
  const bytes: Buffer = kestrove.fromBase64url(text);
  const version: string = kestrove.libraryVersion();
  const packageVersion: string = kestrove.version;
  console.log(same, cli, ok, okSync, plain, plain2, bobWrapped, bobWrapped2, changedCli, fromKey,
              fromKeySync, wrapped, wrappedSync, closed, bytes, version, packageVersion,
              changed.hash);

  try {
    await kestrove.decrypt('wrong', creds, ct);
  } catch (e) {
    if (e instanceof kestrove.WrongPassword) {
      const reason: 'wrong_password' = e.reason;
      console.log(reason);
    } else if (e instanceof BadCiphertext || e instanceof kestrove.MismatchedCredentials) {
      console.log(e.message);
    } else if (e instanceof KestroveError) {
      const reason: Reason | string = e.reason;
      console.log(reason);
    }
  }
  const errors: KestroveError[] = [
    new kestrove.InternalError('x'), new kestrove.InvalidInput('x'), new kestrove.CostTooHigh('x'),
    new kestrove.NoMemory('x'), new kestrove.InvalidArgument('x'), new KestroveError('x', 'y'),
    new kestrove.HandleExpired('x'), new kestrove.UnsafeHost('x'),
  ];
  console.log(errors);

  // Rotation and limits.
  const limited: Unlocked = await kestrove.unlock('alice secret', creds,
                                                  { maxUses: 10, idleSeconds: 60, maxAgeSeconds: null });
  const status: HandleStatus = limited.status();
  const usesLeft: number | null = status.usesLeft;
  const rotation: RotateResult = await limited.rotate(alice.public);
  const rotationSync = limited.rotateSync(alice.public);
  const newMaster: SetupResult | RotateResult = rotation;
  const moved: Buffer = await limited.rewrap(rotation.masterPublic, ct);
  const movedSync: Buffer = rotationSync.handle.rewrapSync(rotationSync.masterPublic, ct);
  const rotatedCreds = Credentials.of(alice, rotation);
  const rotatedCli: { umPri: string; mPub: string } = rotation.toCli();
  const expired: boolean = kestrove.unlockSync('x', creds, { maxUses: 1 }).status().expired;
  const info: Runtime = kestrove.runtime();
  const libcrypto: string = info.libcrypto + info.libcryptoVersion + info.version;
  kestrove.checkValue('mPub', master.masterPublic);
  kestrove.checkValue('pHash', alice.hash);
  const id: string = await kestrove.keyId(master.masterPublic) + kestrove.keyIdSync(alice.public);
  const sealed: Buffer = await kestrove.envelopeEncrypt(master.masterPublic, 'a long record',
                                                        { context: 'row 1' });
  const sealedSync = kestrove.envelopeEncryptSync(master.masterPublic, Buffer.from([1]));
  const opened: Buffer = await kestrove.envelopeDecrypt('alice secret', creds, sealed,
                                                        { context: Buffer.from('row 1') });
  const openedSync = kestrove.envelopeDecryptSync('alice secret', creds, sealedSync);
  const sealedId: string = await kestrove.envelopeKeyId(sealed) + kestrove.envelopeKeyIdSync(sealed);
  const reopened: Buffer = await limited.envelopeDecrypt(sealed, { context: 'row 1' });
  const rewrapped: Buffer = await limited.envelopeRewrap(rotation.masterPublic, sealed);
  const rekeyed: Buffer = limited.envelopeRekeySync(rotation.masterPublic, sealed,
                                                    { context: 'row 1' });
  console.log(id, opened, openedSync, sealedId, reopened, rewrapped, rekeyed,
              limited.envelopeDecryptSync(sealedSync), limited.envelopeRewrapSync(rotation.masterPublic,
              sealedSync), await limited.envelopeRekey(rotation.masterPublic, sealedSync));
  // @ts-expect-error a context is text or bytes
  await kestrove.envelopeEncrypt(master.masterPublic, 'x', { context: 5 });
  console.log(usesLeft, newMaster, moved, movedSync, rotatedCreds, rotatedCli, expired, libcrypto);
  try {
    await limited.decrypt(ct);
  } catch (e) {
    if (e instanceof kestrove.HandleExpired) {
      const reason: 'handle_expired' = e.reason;
      console.log(reason);
    }
  }

  // @ts-expect-error a number is not a password
  await kestrove.newUser(1234);
  // @ts-expect-error a key is bytes, not base64url text
  await kestrove.setup(row.uPub);
  // @ts-expect-error the stored values go as one record, not one by one
  await kestrove.decrypt('alice secret', alice.salt, alice.sealed, alice.public, ct);
  // @ts-expect-error a plain object is not a Credentials record
  await kestrove.unlock('alice secret', { ...alice, ...master });
  // @ts-expect-error results are read-only
  alice.hash = 'x';
  // @ts-expect-error handles are made by unlock()
  new Unlocked();
  // @ts-expect-error maxCost is a number
  await kestrove.checkPass('x', alice.hash, { maxCost: '12' });
  // @ts-expect-error option names are as declared: maxCost
  await kestrove.checkPass('x', alice.hash, { maxcost: 12 });
  // @ts-expect-error option names are as declared: maxUses
  await kestrove.unlock('alice secret', creds, { maxuses: 1 });
  // @ts-expect-error a stored value's name is the command line's
  kestrove.checkValue('mpub', master.masterPublic);
  // @ts-expect-error only pHash is text
  kestrove.checkValue('uPub', row.uPub);
  // @ts-expect-error status is read, not set
  limited.status().expired = false;
  // @ts-expect-error the version is read, not set
  kestrove.version = '0';
  // @ts-expect-error a Promise is not bytes: await it first
  await kestrove.decrypt('alice secret', creds, kestrove.encrypt(master.masterPublic, 'x'));
}

cycle().catch(() => undefined);

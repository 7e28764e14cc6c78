<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

use FFI;

/**
 * kestrove's key custody operations, in-process over its C library (libkestrove.so.0, through
 * FFI). Keys, salts, sealed keys and ciphertexts are raw bytes in PHP strings; passwords and
 * data are strings of bytes too. The command line shows values in base64url, which
 * toBase64url() and fromBase64url() write and read as it does. Every failure throws a subclass
 * of KestroveException named after its reason, whose message is the command line's.
 */
final class Kestrove
{
    /** This package's version, which is the C library's it is released with. */
    public const VERSION = '0.4.0';

    /** How much longer an envelope is than the data it holds. */
    public const ENVELOPE_OVERHEAD = 502;

    private const UINT32_MAX = 0xFFFFFFFF;
    private const VALUE_NAMES = ['mPub', 'uPub', 'nPub', 'umPri', 'uSalt', 'uPri', 'pHash'];

    /** A new user's credentials: a 3584-bit key pair sealed under $password, and its hash. */
    public static function newUser(string $password): NewUserResult
    {
        $c = Native::call();
        $out = $c->lib->new('kestrove_new_user_result');
        $c->check($c->lib->kestrove_new_user_ex($c->bytes($password), strlen($password),
                                                FFI::addr($out), FFI::addr($c->error)));
        return new NewUserResult($c->take($out->sealed), $c->take($out->public_key),
                                 $c->take($out->salt), $c->take($out->hash));
    }

    /** A new master key pair, its private half wrapped for the user whose uPub is given. */
    public static function setup(string $public): SetupResult
    {
        $c = Native::call();
        $out = $c->lib->new('kestrove_setup_result');
        $c->check($c->lib->kestrove_setup_ex($c->bytes($public), strlen($public),
                                             FFI::addr($out), FFI::addr($c->error)));
        return new SetupResult($c->take($out->wrapped), $c->take($out->master_public));
    }

    /**
     * Whether $password matches a hash that newUser() or changePass() made. With $maxCost, a
     * hash whose cost is above it throws CostTooHighException before anything is computed
     * (each step of bcrypt's cost doubles its work: 31 takes about a day and a half); null
     * runs whatever cost the hash names.
     */
    public static function checkPass(string $password, string $hash, ?int $maxCost = null): bool
    {
        if ($maxCost !== null && ($maxCost < 1 || $maxCost > self::UINT32_MAX)) {
            throw InvalidArgumentException::because(sprintf(
                'maxCost must be from 1 to %d, or null for no limit, not %d',
                self::UINT32_MAX,
                $maxCost,
            ));
        }
        $c = Native::call();
        $matches = $c->lib->new('int');
        $c->check($c->lib->kestrove_check_pass_limited(
            $c->bytes($password),
            strlen($password),
            $hash,  // public text: a const char * parameter takes the PHP string itself
            strlen($hash),
            $maxCost ?? 0,
            FFI::addr($matches),
            FFI::addr($c->error),
        ));
        return $matches->cdata === 1;
    }

    /** The master key, held by the user whose credentials are given, wrapped for $newPublic. */
    public static function authorise(string $password, Credentials $credentials,
                                     string $newPublic): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_authorise_with(
            $c->bytes($password),
            strlen($password),
            FFI::addr(self::record($c, $credentials)),
            $c->bytes($newPublic),
            strlen($newPublic),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return $c->take($out);
    }

    /**
     * The user's private key resealed under $newPassword, with a new salt and hash. Only the
     * user's own values are read. A wrong password throws WrongPasswordException.
     */
    public static function changePass(string $password, string $newPassword,
                                      UserRecord $user): ChangePassResult
    {
        $c = Native::call();
        $out = $c->lib->new('kestrove_change_pass_result');
        $record = $c->credentials($user->salt(), $user->sealed(), $user->publicKey(), '', '');
        $c->check($c->lib->kestrove_change_pass_ex(
            $c->bytes($password),
            strlen($password),
            $c->bytes($newPassword),
            strlen($newPassword),
            FFI::addr($record),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return new ChangePassResult($c->take($out->sealed), $c->take($out->salt),
                                    $c->take($out->hash));
    }

    /** $data (at most 326 bytes) encrypted under the master public key (mPub, 384 bytes). */
    public static function encrypt(string $masterPublic, string $data): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_encrypt_ex($c->bytes($masterPublic), strlen($masterPublic),
                                               $c->bytes($data), strlen($data), FFI::addr($out),
                                               FFI::addr($c->error)));
        return $c->take($out);
    }

    /**
     * A ciphertext that encrypt() made, decrypted by a user holding the master key. Each call
     * opens the seal and the master key afresh; for many ciphertexts, unlock() once.
     */
    public static function decrypt(string $password, Credentials $credentials,
                                   string $ciphertext): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_decrypt_with(
            $c->bytes($password),
            strlen($password),
            FFI::addr(self::record($c, $credentials)),
            $c->bytes($ciphertext),
            strlen($ciphertext),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return $c->take($out);
    }

    /**
     * The key ID of a public key (an mPub, or a uPub or nPub, told apart by their size): 43
     * characters of base64url (docs/key-ids.md). It names the key and nothing more: it does not
     * show that the key is genuine, who wrote what is tagged with it, or which key to encrypt
     * to. InvalidInputException for bytes that are not a kestrove public key.
     */
    public static function keyId(string $public): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_key_id($c->bytes($public), strlen($public), FFI::addr($out),
                                           FFI::addr($c->error)));
        return $c->take($out);
    }

    /**
     * The key ID an envelope names for its master key: a hint that nothing checks (opening the
     * envelope confirms it), for finding envelopes under a retired key without any password.
     * BadCiphertextException for bytes that are not an envelope, InvalidInputException for a
     * plain ciphertext of encrypt().
     */
    public static function envelopeKeyId(string $envelope): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_envelope_key_id($c->bytes($envelope), strlen($envelope),
                                                    FFI::addr($out), FFI::addr($c->error)));
        return $c->take($out);
    }

    /**
     * $data of any size (up to 2 GiB less ENVELOPE_OVERHEAD bytes) sealed in an envelope under
     * the master public key (docs/envelopes.md): a fresh data key encrypts the data and only
     * that key is wrapped with mPub, so that opening and rewrapping cost one private-key
     * operation whatever the size. $context (a record ID, a column, a tenant; at most 65535
     * bytes; '' for none) is bound to the envelope and must be given again to open it. Anyone
     * holding mPub can make an envelope: it says nothing about who wrote it.
     */
    public static function envelopeEncrypt(string $masterPublic, string $data,
                                           string $context = ''): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_envelope_encrypt(
            $c->bytes($masterPublic),
            strlen($masterPublic),
            $c->bytes($data),
            strlen($data),
            $c->bytes($context),
            strlen($context),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return $c->take($out);
    }

    /**
     * An envelope opened by a user holding the master key, with the $context it was sealed
     * with. Every way an envelope can fail to open (changed, cut, another context, not under
     * this master key) throws BadCiphertextException ("decryption error"); a plain ciphertext
     * of encrypt() throws InvalidInputException naming the mix-up. For many, unlock() once.
     */
    public static function envelopeDecrypt(string $password, Credentials $credentials,
                                           string $envelope, string $context = ''): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_envelope_decrypt(
            $c->bytes($password),
            strlen($password),
            FFI::addr(self::record($c, $credentials)),
            $c->bytes($envelope),
            strlen($envelope),
            $c->bytes($context),
            strlen($context),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return $c->take($out);
    }

    /**
     * Opens the user's copy of the master key once, for many decryptions. Limits (each null or
     * 0 for none): $maxUses private-key operations (decrypt, authorise, rewrap, failed ones
     * included), $idleSeconds since the last of them, $maxAgeSeconds since the unlock. At a
     * limit the key is wiped at once, and every later call throws HandleExpiredException.
     */
    public static function unlock(
        string $password,
        Credentials $credentials,
        ?int $maxUses = null,
        ?int $idleSeconds = null,
        ?int $maxAgeSeconds = null,
    ): Unlocked {
        $c = Native::call();
        $limits = $c->lib->new('kestrove_limits');
        $limits->max_uses = self::limit('maxUses', $maxUses, PHP_INT_MAX);
        $limits->idle_seconds = self::limit('idleSeconds', $idleSeconds, self::UINT32_MAX);
        $limits->max_age_seconds = self::limit('maxAgeSeconds', $maxAgeSeconds, self::UINT32_MAX);
        $handle = $c->lib->new('kestrove_unlocked *');
        $c->check($c->lib->kestrove_unlock_limited(
            $c->bytes($password),
            strlen($password),
            FFI::addr(self::record($c, $credentials)),
            FFI::addr($limits),
            FFI::addr($handle),
            FFI::addr($c->error),
        ));
        return new Unlocked($handle);
    }

    /**
     * Throws InvalidInputException, naming the value, unless $value has the shape of the stored
     * value the command line calls $name ("mPub", "uPub", "nPub", "umPri", "uSalt", "uPri",
     * "pHash") as kestrove makes it: for instance "mPub is 448 bytes, the size of a uPub".
     */
    public static function checkValue(string $name, string $value): void
    {
        if (!in_array($name, self::VALUE_NAMES, true)) {
            throw InvalidArgumentException::because(sprintf(
                'name must be one of %s, not "%s"', implode(', ', self::VALUE_NAMES), $name));
        }
        $c = Native::call();
        $c->check($c->lib->kestrove_check_value($name, $c->bytes($value), strlen($value),
                                                FFI::addr($c->error)));
    }

    /** The unpadded base64url text of bytes (RFC 4648, section 5), as the command line shows
     * every key, salt, sealed key and ciphertext. */
    public static function toBase64url(string $data): string
    {
        return rtrim(strtr(base64_encode($data), '+/', '-_'), '=');
    }

    /**
     * Bytes from base64url text, read exactly as the command line reads its options: no
     * padding; CR and LF skipped wherever they are. Anything else throws InvalidInputException
     * with the command line's text, "illegal base64 data at input byte <n>"; where the text
     * holds '+', '/' or '=', a note follows saying that values are base64url without padding.
     */
    public static function fromBase64url(string $text): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_base64url_decode(
            $text,
            strlen($text),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return $c->take($out);
    }

    /** The C library's version, which is this package's. */
    public static function libraryVersion(): string
    {
        return Native::ffi()->kestrove_version();
    }

    /** The C library's version, the libcrypto it runs on, and how FFI was loaded. */
    public static function runtime(): Runtime
    {
        $lib = Native::ffi();
        return new Runtime($lib->kestrove_version(), $lib->kestrove_libcrypto(),
                           $lib->kestrove_libcrypto_version(), Native::preloaded());
    }

    private static function record(Native $c, Credentials $credentials): FFI\CData
    {
        return $c->credentials($credentials->salt, $credentials->sealed, $credentials->public,
                               $credentials->wrapped, $credentials->masterPublic);
    }

    private static function limit(string $name, ?int $value, int $largest): int
    {
        if ($value === null) {
            return 0;
        }
        if ($value < 0 || $value > $largest) {
            throw InvalidArgumentException::because(
                "$name must be from 0 (no limit) to $largest, or null, not $value");
        }
        return $value;
    }
}

<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

use FFI;
use FFI\CData;

/**
 * A user's copy of the master key, opened once by Kestrove::unlock(): decrypt() and authorise()
 * give what Kestrove::decrypt() and Kestrove::authorise() give for the same credentials, each
 * costing one private-key operation instead of the whole unlocking chain. close() wipes the
 * key; afterwards every method throws InvalidArgumentException ("no unlocked key"). An Unlocked
 * that is dropped without close() is wiped when PHP destroys it (at the latest when the request
 * ends), a backstop: call close(). It cannot be cloned or serialized.
 */
final class Unlocked
{
    private const NO_UNLOCKED_KEY = 'no unlocked key';

    /** @var ?CData kestrove_unlocked*, null once closed */
    private ?CData $handle = null;

    /** @internal made by Kestrove::unlock() and rotate() */
    public function __construct(CData $handle)
    {
        $this->handle = $handle;
    }

    /** A ciphertext decrypted with the unlocked master key. */
    public function decrypt(string $ciphertext): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_unlocked_decrypt($this->handle(), $c->bytes($ciphertext),
                                                     strlen($ciphertext), FFI::addr($out),
                                                     FFI::addr($c->error)));
        return $c->take($out);
    }

    /** The unlocked master key wrapped for a new user's public key: the new user's umPri. */
    public function authorise(string $newPublic): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_unlocked_authorise($this->handle(), $c->bytes($newPublic),
                                                       strlen($newPublic), FFI::addr($out),
                                                       FFI::addr($c->error)));
        return $c->take($out);
    }

    /**
     * A ciphertext under this key made one of the same data under another master public key (a
     * rotation's new mPub). The data never reaches PHP: the library decrypts it into memory it
     * wipes and encrypts it again at once. BadCiphertextException for a ciphertext not under
     * this key; InvalidInputException for a master public key that cannot be read, which
     * spends no use.
     */
    public function rewrap(string $masterPublic, string $ciphertext): string
    {
        $c = Native::call();
        $out = $c->buffer();
        $c->check($c->lib->kestrove_unlocked_rewrap(
            $this->handle(),
            $c->bytes($masterPublic),
            strlen($masterPublic),
            $c->bytes($ciphertext),
            strlen($ciphertext),
            FFI::addr($out),
            FFI::addr($c->error),
        ));
        return $c->take($out);
    }

    /**
     * A new master key wrapped for $public (the caller's own uPub, usually), as setup() makes
     * it, and an Unlocked on it that needs no unlock, with this key's limits counted afresh.
     * This key is left as it was (the rotation spends none of its uses) until closed.
     */
    public function rotate(string $public): RotateResult
    {
        $c = Native::call();
        $wrapped = $c->buffer();
        $masterPublic = $c->buffer();
        $fresh = $c->lib->new('kestrove_unlocked *');
        $c->check($c->lib->kestrove_unlocked_rotate(
            $this->handle(),
            $c->bytes($public),
            strlen($public),
            FFI::addr($wrapped),
            FFI::addr($masterPublic),
            FFI::addr($fresh),
            FFI::addr($c->error),
        ));
        return new RotateResult($c->take($wrapped), $c->take($masterPublic),
                                new self($fresh));
    }

    /** What is left of the key's limits; InvalidArgumentException once closed. */
    public function status(): HandleStatus
    {
        $lib = Native::ffi();
        $out = $lib->new('kestrove_handle_status');
        $lib->kestrove_unlocked_status($this->handle(), FFI::addr($out));
        // The library's "no limit" values, UINT64_MAX and UINT32_MAX, as PHP reads them.
        return new HandleStatus(
            $out->expired !== 0,
            $out->uses_left === -1 ? null : $out->uses_left,
            $out->idle_seconds_left === 0xFFFFFFFF ? null : $out->idle_seconds_left,
            $out->age_seconds_left === 0xFFFFFFFF ? null : $out->age_seconds_left,
        );
    }

    /** Wipes and releases the key. Closing again does nothing. */
    public function close(): void
    {
        // (Also on an object unserialize() made without a handle.)
        $handle = $this->handle ?? null;
        $this->handle = null;
        if ($handle !== null && !FFI::isNull($handle)) {
            Native::ffi()->kestrove_unlocked_free($handle);
        }
    }

    /** Whether close() has been called. */
    public function isClosed(): bool
    {
        return ($this->handle ?? null) === null;
    }

    public function __destruct()
    {
        $this->close();
    }

    public function __clone()
    {
        // The clone shares the C handle: it lets go of it before it is destroyed, or its
        // destructor would release the handle the original still holds.
        $this->handle = null;
        throw InvalidArgumentException::because(
            'an Unlocked key cannot be cloned: unlock again from the credentials');
    }

    /** @return never */
    public function __serialize(): array
    {
        throw InvalidArgumentException::because(
            'an Unlocked key cannot be serialized: store the credentials instead');
    }

    /** @param array<mixed> $data */
    public function __unserialize(array $data): void
    {
        throw InvalidArgumentException::because(
            'an Unlocked key cannot be serialized: store the credentials instead');
    }

    /** @return array{closed: bool} */
    public function __debugInfo(): array
    {
        return ['closed' => $this->isClosed()];
    }

    private function handle(): CData
    {
        if (($this->handle ?? null) === null) {
            throw InvalidArgumentException::because(self::NO_UNLOCKED_KEY);
        }
        return $this->handle;
    }
}

<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

use FFI;
use FFI\CData;

/**
 * The C library, and what one call into it needs: values copied into C memory (PHP strings
 * cannot be handed to a `const uint8_t *` parameter), wiped when the call ends, and the error
 * record the library fills.
 *
 * @internal
 */
final class Native
{
    private static ?FFI $ffi = null;

    /** @var list<array{CData, int}> the copies this call made, wiped by done() */
    private array $copies = [];

    public readonly CData $error;

    private function __construct(public readonly FFI $lib)
    {
        $this->error = $lib->new('kestrove_error');
    }

    /** A new call's state. */
    public static function call(): self
    {
        return new self(self::ffi());
    }

    /**
     * The library's declarations: the scope "KESTROVE" that ffi.preload (or preload.php) made
     * when the server started, which is the only way where ffi.enable=preload, as under
     * PHP-FPM, and then only from code opcache preloaded; or else loaded from the header the
     * package ships (where FFI is enabled: the command line by default, or ffi.enable=true).
     */
    public static function ffi(): FFI
    {
        if (self::$ffi !== null) {
            return self::$ffi;
        }
        try {
            return self::$ffi = FFI::scope('KESTROVE');
        } catch (FFI\Exception) {
            // Not preloaded: load it here.
        }
        try {
            return self::$ffi = FFI::load(self::header());
        } catch (FFI\Exception $e) {
            throw InternalErrorException::because(sprintf(
                'cannot load libkestrove.so.0 through FFI (%s); where ffi.enable=preload, as '
                . 'under a web server, set ffi.preload=%s and opcache.preload=%s',
                $e->getMessage(),
                self::header(),
                dirname(__DIR__) . '/preload.php',
            ));
        }
    }

    /** The header the package ships. */
    public static function header(): string
    {
        return dirname(__DIR__) . '/kestrove_ffi.h';
    }

    /** Whether the declarations came from preloading (FFI::scope) rather than FFI::load. */
    public static function preloaded(): bool
    {
        try {
            FFI::scope('KESTROVE');
            return true;
        } catch (FFI\Exception) {
            return false;
        }
    }

    /** A copy of bytes in C memory for this call (NULL for none), wiped by done(). */
    public function bytes(string $value): ?CData
    {
        $size = strlen($value);
        if ($size === 0) {
            return null;
        }
        $copy = $this->lib->new("uint8_t[$size]");
        FFI::memcpy($copy, $value, $size);
        $this->copies[] = [$copy, $size];
        return $copy;
    }

    /** The C record of a user's stored values, in C memory wiped by done(). */
    public function credentials(
        string $salt,
        string $sealed,
        string $public,
        string $wrapped,
        string $masterPublic,
    ): CData {
        $record = $this->lib->new('kestrove_credentials');
        $fields = ['salt' => $salt, 'sealed' => $sealed, 'public_key' => $public,
                   'wrapped' => $wrapped, 'master_public' => $masterPublic];
        foreach ($fields as $field => $value) {
            $copy = $this->bytes($value);
            if ($copy !== null) {
                $record->{$field}->data = $this->lib->cast('uint8_t *', $copy);
                $record->{$field}->size = strlen($value);
            }
        }
        return $record;
    }

    /** A kestrove_buffer for an output. */
    public function buffer(): CData
    {
        return $this->lib->new('kestrove_buffer');
    }

    /** Wipes every copy the call made. */
    public function done(): void
    {
        foreach ($this->copies as [$copy, $size]) {
            FFI::memset($copy, 0, $size);
        }
        $this->copies = [];
    }

    public function __destruct()
    {
        $this->done();
    }

    /** Throws the exception of the failure's reason unless the status is KESTROVE_OK. */
    public function check(int $status): void
    {
        if ($status === 0) {
            return;
        }
        $reason = $this->lib->kestrove_error_reason(FFI::addr($this->error));
        throw KestroveException::of(FFI::string($this->error->message), $status, $reason);
    }

    /** A buffer's bytes, the buffer wiped and released by the library. */
    public function take(CData $buffer): string
    {
        $bytes = $buffer->size > 0 ? FFI::string($buffer->data, $buffer->size) : '';
        $this->lib->kestrove_free(FFI::addr($buffer));
        return $bytes;
    }
}

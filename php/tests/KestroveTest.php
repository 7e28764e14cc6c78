<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove\Tests;

use Kestrove\BadCiphertextException;
use Kestrove\ChangePassResult;
use Kestrove\CostTooHighException;
use Kestrove\Credentials;
use Kestrove\HandleExpiredException;
use Kestrove\InternalErrorException;
use Kestrove\InvalidArgumentException;
use Kestrove\InvalidInputException;
use Kestrove\Kestrove;
use Kestrove\KestroveException;
use Kestrove\MismatchedCredentialsException;
use Kestrove\NewUserResult;
use Kestrove\NoMemoryException;
use Kestrove\RotateResult;
use Kestrove\SetupResult;
use Kestrove\Unlocked;
use Kestrove\UnsafeHostException;
use Kestrove\WrongPasswordException;
use PHPUnit\Framework\TestCase;

final class KestroveTest extends TestCase
{
    public function testKnownAnswersDecrypt(): void
    {
        $k = Fixtures::kat();
        $key = Kestrove::unlock($k['password'], $k['credentials']);
        foreach ($k['cases'] as $case) {
            self::assertSame($case['plaintext'], $key->decrypt($case['ciphertext']), $case['name']);
        }
        $key->close();
        // The whole chain once: the same answer without a handle.
        $case = $k['cases'][0];
        self::assertSame($case['plaintext'],
                         Kestrove::decrypt($k['password'], $k['credentials'], $case['ciphertext']));
    }

    /**
     * Every wrong value throws its reason's exception with the command line's or the shape
     * check's message; the handle it was tried on is unharmed.
     */
    public function testBadInput(): void
    {
        $k = Fixtures::kat();
        $cr = $k['credentials'];
        $ct = $k['cases'][0]['ciphertext'];
        $key = Kestrove::unlock($k['password'], $cr);
        $with = static fn (array $changes): Credentials => new Credentials(...array_merge(
            ['salt' => $cr->salt, 'sealed' => $cr->sealed, 'public' => $cr->public,
             'wrapped' => $cr->wrapped, 'masterPublic' => $cr->masterPublic], $changes));
        $cases = [
            'wrong password' => [fn () => Kestrove::decrypt('wrong', $cr, $ct),
                WrongPasswordException::class, 'decryption error'],
            'empty password' => [fn () => Kestrove::unlock('', $cr),
                WrongPasswordException::class, 'decryption error'],
            'flipped ciphertext' => [fn () => $key->decrypt(Fixtures::flipped($ct, 100)),
                BadCiphertextException::class, 'decryption error'],
            'empty ciphertext' => [fn () => $key->decrypt(''),
                BadCiphertextException::class, 'decryption error'],
            'wrapped key of another master' => [fn () => Kestrove::unlock($k['password'],
                $with(['wrapped' => Fixtures::flipped($cr->wrapped, 5)])),
                MismatchedCredentialsException::class, ''],
            'salt short' => [fn () => Kestrove::unlock($k['password'],
                $with(['salt' => substr($cr->salt, 0, 15)])), InvalidInputException::class, 'uSalt'],
            'empty values' => [fn () => Kestrove::decrypt($k['password'],
                new Credentials('', '', '', '', ''), $ct), InvalidInputException::class, ''],
            'uPub given as mPub' => [fn () => Kestrove::encrypt($cr->public, 'x'),
                InvalidInputException::class, 'mPub is 448 bytes, the size of a uPub'],
            'mPub given as uPub' => [fn () => Kestrove::setup($cr->masterPublic),
                InvalidInputException::class, 'uPub'],
            'data too long' => [fn () => Kestrove::encrypt($cr->masterPublic, str_repeat('x', 327)),
                InvalidInputException::class, 'message too long for RSA key size'],
            'authorise a short key' => [fn () => $key->authorise(substr($cr->public, 0, 100)),
                InvalidInputException::class, ''],
            'hash unreadable' => [fn () => Kestrove::checkPass('x', '$2a$10$short'),
                InvalidInputException::class, 'bcrypt: hash too short'],
            'hash with a NUL' => [fn () => Kestrove::checkPass('x', "\0" . str_repeat('a', 59)),
                InvalidInputException::class, 'bcrypt: invalid hash prefix'],
            'hash cost above the limit' => [fn () => Kestrove::checkPass('x',
                '$2a$31$' . str_repeat('a', 53), 12), CostTooHighException::class,
                'bcrypt: cost 31 above the limit 12'],
            'cost limit out of range' => [fn () => Kestrove::checkPass('x', 'y', 0),
                InvalidArgumentException::class, 'maxCost must be from 1'],
            'negative use limit' => [fn () => Kestrove::unlock('x', $cr, maxUses: -1),
                InvalidArgumentException::class, 'maxUses must be from 0'],
            'idle limit above 32 bits' => [fn () => Kestrove::unlock('x', $cr,
                idleSeconds: 1 << 32), InvalidArgumentException::class, 'idleSeconds must be'],
            'change with a wrong password' => [fn () => Kestrove::changePass('wrong', 'n', $cr),
                WrongPasswordException::class, 'incorrect password'],
            'standard base64' => [fn () => Kestrove::fromBase64url('ab+c'),
                InvalidInputException::class,
                'illegal base64 data at input byte 2 (values are base64url'],
            'NUL in base64url' => [fn () => Kestrove::fromBase64url("AB\0C"),
                InvalidInputException::class, 'illegal base64 data at input byte 2'],
            'unknown value name' => [fn () => Kestrove::checkValue('uKey', $cr->public),
                InvalidArgumentException::class, 'name must be one of mPub'],
            'value of the wrong size' => [fn () => Kestrove::checkValue('umPri', $cr->masterPublic),
                InvalidInputException::class, 'umPri'],
            'rewrap to an unreadable key' => [fn () => $key->rewrap(str_repeat("\x80", 449), $ct),
                InvalidInputException::class, 'mPub is 449 bytes; an mPub is 384 bytes'],
            'rewrap of a ciphertext not under the key' => [fn () => $key->rewrap($cr->masterPublic,
                Fixtures::flipped($ct, 0)), BadCiphertextException::class, 'decryption error'],
            'rotate for a short key' => [fn () => $key->rotate(str_repeat("\1", 10)),
                InvalidInputException::class, ''],
            'missing umPri' => [fn () => Credentials::fromCli(array_diff_key($cr->toCli(),
                ['umPri' => 1])), InvalidInputException::class, 'missing umPri'],
            'uSalt in standard base64' => [fn () => Credentials::fromCli(
                ['uSalt' => 'a/b'] + $cr->toCli()), InvalidInputException::class,
                'uSalt: illegal base64 data at input byte 1'],
            'uPub not text' => [fn () => Credentials::fromCli(['uPub' => 7] + $cr->toCli()),
                InvalidInputException::class, 'uPub: base64url text expected, not int'],
        ];
        foreach ($cases as $name => [$call, $class, $prefix]) {
            try {
                $call();
                self::fail("$name: no exception");
            } catch (KestroveException $e) {
                self::assertSame($class, $e::class, "$name: " . $e->getMessage());
                if ($prefix !== '') {
                    self::assertStringStartsWith($prefix, $e->getMessage(), $name);
                }
            }
        }
        self::assertSame($k['cases'][0]['plaintext'], $key->decrypt($ct));
        $key->close();
    }

    /** Each reason's class: its name, the status it carries and the common base. */
    public function testExceptionPerReason(): void
    {
        $classes = [
            InternalErrorException::class => ['internal_error', 1, 1],
            InvalidInputException::class => ['invalid_input', 2, 1],
            WrongPasswordException::class => ['wrong_password', 3, 1],
            MismatchedCredentialsException::class => ['mismatched_credentials', 4, 1],
            BadCiphertextException::class => ['bad_ciphertext', 5, 1],
            CostTooHighException::class => ['cost_too_high', 6, 1],
            NoMemoryException::class => ['no_memory', 7, 3],
            InvalidArgumentException::class => ['invalid_argument', 8, 2],
            HandleExpiredException::class => ['handle_expired', 9, 1],
            UnsafeHostException::class => ['unsafe_host', 10, 1],
        ];
        foreach ($classes as $class => [$reason, $code, $status]) {
            $raised = KestroveException::of('text', $status, $code);
            self::assertSame($class, $raised::class);
            self::assertSame($reason, $raised->getReason());
            self::assertSame($code, $raised->getCode());
            self::assertSame($status, $raised->getStatus());
            $own = $class::because('own');
            self::assertSame([$reason, $status], [$own->getReason(), $own->getStatus()]);
            self::assertInstanceOf(\RuntimeException::class, $own);
        }
        // A reason newer than the package is still a KestroveException.
        $newer = KestroveException::of('later', 1, 42);
        self::assertSame(KestroveException::class, $newer::class);
        self::assertSame('internal_error', $newer->getReason());
    }

    public function testCliRecords(): void
    {
        $k = Fixtures::kat();
        $cr = $k['credentials'];
        $row = $cr->toCli();
        self::assertSame(['uPri', 'uPub', 'uSalt', 'umPri', 'mPub'], array_keys($row));
        self::assertTrue(Credentials::fromCli($row + ['pHash' => 'ignored'])->equals($cr));
        foreach (array_keys($row) as $name) {
            $other = Credentials::fromCli([$name => Kestrove::toBase64url('other')] + $row);
            self::assertFalse($other->equals($cr), $name);
        }
        // CR and LF are skipped, as the command line skips them.
        $salt = $row['uSalt'];
        self::assertSame($cr->salt, Kestrove::fromBase64url(
            substr($salt, 0, 5) . "\r\n" . substr($salt, 5) . "\n"));
        self::assertSame('', Kestrove::fromBase64url(''));
        self::assertSame('a2VzdHJvdmU', Kestrove::toBase64url('kestrove'));
        self::assertSame("\xfb\xff", Kestrove::fromBase64url(Kestrove::toBase64url("\xfb\xff")));
    }

    /** var_dump() and print_r() of a record show no byte of its values. */
    public function testRecordsHideBytes(): void
    {
        $s = Fixtures::kat()['credentials']->salt;
        $records = [
            Fixtures::kat()['credentials'],
            new NewUserResult($s, $s, $s, '$2a$10$secrethash'),
            new SetupResult($s, $s),
            new ChangePassResult($s, $s, '$2a$10$secrethash'),
        ];
        foreach ($records as $record) {
            ob_start();
            var_dump($record);
            $shown = ob_get_clean() . print_r($record, true);
            self::assertStringNotContainsString($s, $shown);
            self::assertStringNotContainsString(Kestrove::toBase64url($s), $shown);
            self::assertStringNotContainsString('secrethash', $shown);
            self::assertStringContainsString('<16 bytes>', $shown);
        }
    }

    public function testLimitsAndClose(): void
    {
        $k = Fixtures::kat();
        $ct = $k['cases'][0]['ciphertext'];
        $key = Kestrove::unlock($k['password'], $k['credentials'], maxUses: 2, idleSeconds: 600);
        $status = $key->status();
        self::assertEquals([false, 2, 600, null], [$status->expired, $status->usesLeft,
                                                   $status->idleSecondsLeft,
                                                   $status->ageSecondsLeft]);
        // A key to rewrap to that cannot be read costs no use; a failed decryption does.
        try {
            $key->rewrap(str_repeat("\x80", 449), $ct);
            self::fail('rewrap to an unreadable key');
        } catch (InvalidInputException) {
        }
        try {
            $key->decrypt(Fixtures::flipped($ct, 3));
            self::fail('a flipped ciphertext');
        } catch (BadCiphertextException) {
        }
        self::assertSame($k['cases'][0]['plaintext'], $key->decrypt($ct));
        self::assertTrue($key->status()->expired);
        self::assertSame(0, $key->status()->usesLeft);
        foreach ([fn () => $key->decrypt($ct), fn () => $key->authorise($k['userB'])] as $call) {
            try {
                $call();
                self::fail('an expired key');
            } catch (HandleExpiredException $e) {
                self::assertSame('handle_expired', $e->getReason());
            }
        }

        self::assertFalse($key->isClosed());
        $key->close();
        $key->close();
        self::assertTrue($key->isClosed());
        $closed = [
            fn () => $key->decrypt($ct), fn () => $key->authorise($k['userB']),
            fn () => $key->rewrap($k['credentials']->masterPublic, $ct),
            fn () => $key->rotate($k['credentials']->public), fn () => $key->status(),
        ];
        foreach ($closed as $i => $call) {
            try {
                $call();
                self::fail("call $i on a closed key");
            } catch (InvalidArgumentException $e) {
                self::assertSame('no unlocked key', $e->getMessage());
                self::assertSame(2, $e->getStatus());
            }
        }
    }

    /** A key is never shared: no clone, no serialization; and an unclosed one is destroyed. */
    public function testUnlockedIsOneOwner(): void
    {
        $k = Fixtures::kat();
        $key = Kestrove::unlock($k['password'], $k['credentials']);
        foreach ([fn () => clone $key, fn () => serialize($key),
                  fn () => unserialize('O:17:"Kestrove\Unlocked":0:{}')] as $i => $misuse) {
            try {
                $misuse();
                self::fail("misuse $i");
            } catch (InvalidArgumentException $e) {
                self::assertMatchesRegularExpression('/cannot be (cloned|serialized)/',
                                                     $e->getMessage());
            }
        }
        self::assertSame($k['cases'][0]['plaintext'], $key->decrypt($k['cases'][0]['ciphertext']));
        // No limits: the library's "none" values, which PHP reads as -1 and 4294967295, are null.
        $status = $key->status();
        self::assertEquals([false, null, null, null], [$status->expired, $status->usesLeft,
                                                       $status->idleSecondsLeft,
                                                       $status->ageSecondsLeft]);
        ob_start();
        var_dump($key);
        self::assertStringContainsString('["closed"]=>' . "\n  bool(false)", ob_get_clean());
        // The destructor is the backstop: dropping the last reference releases the key.
        $key = null;
        gc_collect_cycles();
        self::assertNull($key);
    }

    /**
     * The operations that make keys, end to end: a user and a master key made here, a change
     * of password, a wrap for the known-answer user, and a rotation with a ciphertext rewrapped.
     */
    public function testLifecycle(): void
    {
        ['user' => $user, 'master' => $master, 'credentials' => $cr] = Fixtures::made();
        $k = Fixtures::kat();
        $pw = Fixtures::MADE_PASSWORD;
        self::assertSame([448, 16, 60, 384], [strlen($user->public), strlen($user->salt),
                                              strlen($user->hash), strlen($master->masterPublic)]);
        foreach ([$pw => true, 'alice secreT' => false, '' => false] as $password => $want) {
            self::assertSame($want, Kestrove::checkPass((string) $password, $user->hash, 12));
        }
        $ct = Kestrove::encrypt($master->masterPublic, "rows of secrets\0");
        $changed = Kestrove::changePass($pw, 'alice new', $user);
        self::assertTrue(Kestrove::checkPass('alice new', $changed->hash));
        $moved = new Credentials($changed->salt, $changed->sealed, $cr->public, $cr->wrapped,
                                 $cr->masterPublic);
        self::assertSame("rows of secrets\0", Kestrove::decrypt('alice new', $moved, $ct));

        $wrapped = Kestrove::authorise($pw, $cr, $k['credentials']->public);
        $theirs = $k['credentials']->withMaster($wrapped, $master->masterPublic);
        self::assertSame("rows of secrets\0", Kestrove::decrypt($k['password'], $theirs, $ct));

        $key = Kestrove::unlock($pw, $cr, maxUses: 10);
        $rotated = $key->rotate($user->public);
        self::assertInstanceOf(RotateResult::class, $rotated);
        self::assertSame(10, $rotated->handle->status()->usesLeft);
        self::assertSame(10, $key->status()->usesLeft);
        $newCt = $key->rewrap($rotated->masterPublic, $ct);
        self::assertSame("rows of secrets\0", $rotated->handle->decrypt($newCt));
        $after = Credentials::of($user, $rotated);
        self::assertSame($rotated->toCli()['mPub'], $after->toCli()['mPub']);
        self::assertSame("rows of secrets\0", Kestrove::decrypt($pw, $after, $newCt));
        $key->close();
        $rotated->handle->close();
    }

    public function testRuntime(): void
    {
        $runtime = Kestrove::runtime();
        self::assertSame(Kestrove::VERSION, $runtime->version);
        self::assertSame(Kestrove::VERSION, Kestrove::libraryVersion());
        self::assertStringStartsWith('OpenSSL 3.', $runtime->libcryptoVersion);
        self::assertNotSame('', $runtime->libcrypto);
        $composer = json_decode((string) file_get_contents(dirname(__DIR__) . '/composer.json'),
                                true);
        self::assertSame(Kestrove::VERSION, $composer['version']);
    }
}

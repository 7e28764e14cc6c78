<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove\Tests;

use Kestrove\Credentials;
use Kestrove\Kestrove;
use Kestrove\NewUserResult;
use Kestrove\SetupResult;
use PHPUnit\Framework\Assert;

/**
 * The known-answer credentials of tests/fixtures/decrypt_kat.txt (made with an independent
 * implementation), so that most tests need no key generation; and one user made here per run.
 */
final class Fixtures
{
    public const MADE_PASSWORD = 'alice secret';

    private static ?array $kat = null;
    private static ?array $made = null;

    public static function dir(): string
    {
        return getenv('KESTROVE_FIXTURES') ?: dirname(__DIR__, 2) . '/tests/fixtures';
    }

    /** @return list<array<string, string>> name=value records of a fixture file */
    public static function records(string $file): array
    {
        $records = [];
        $current = [];
        foreach (file(self::dir() . "/$file", FILE_IGNORE_NEW_LINES) as $line) {
            if (str_starts_with($line, '#')) {
                continue;
            }
            if ($line === '') {
                if ($current) {
                    $records[] = $current;
                }
                $current = [];
                continue;
            }
            [$name, $value] = explode('=', $line, 2);
            $current[$name] = $value;
        }
        if ($current) {
            $records[] = $current;
        }
        return $records;
    }

    /**
     * @return array{password: string, row: array<string, string>, credentials: Credentials,
     *               cases: list<array{name: string, ciphertext: string, plaintext: string}>,
     *               userB: string}
     */
    public static function kat(): array
    {
        if (self::$kat === null) {
            $records = self::records('decrypt_kat.txt');
            $row = array_shift($records);
            $cases = array_map(static fn (array $r): array => [
                'name' => $r['name'],
                'ciphertext' => Kestrove::fromBase64url($r['ciphertext']),
                'plaintext' => (string) hex2bin($r['plaintext']),
            ], $records);
            self::$kat = [
                'password' => (string) hex2bin($row['password']),
                'row' => $row,
                'credentials' => Credentials::fromCli($row),
                'cases' => $cases,
                'userB' => (string) hex2bin(self::records('user_b_key.txt')[0]['n']),
            ];
        }
        return self::$kat;
    }

    /** @return array{user: NewUserResult, master: SetupResult, credentials: Credentials} */
    public static function made(): array
    {
        if (self::$made === null) {
            $user = Kestrove::newUser(self::MADE_PASSWORD);
            $master = Kestrove::setup($user->public);
            self::$made = ['user' => $user, 'master' => $master,
                           'credentials' => Credentials::of($user, $master)];
        }
        return self::$made;
    }

    /** A copy of $bytes with one bit of byte $at flipped. */
    public static function flipped(string $bytes, int $at): string
    {
        $bytes[$at] = chr(ord($bytes[$at]) ^ 1);
        return $bytes;
    }

    /** $tool named by the environment, or a skip (a failure where every test must run). */
    public static function tool(string $variable, string $what): string
    {
        $value = getenv($variable);
        if ($value === false || $value === '') {
            $why = "$variable is not set ($what)";
            if (preg_match('/^(1|on|true|yes)$/i', (string) getenv('KESTROVE_REQUIRE_TEST_TOOLS'))) {
                Assert::fail($why);
            }
            Assert::markTestSkipped($why);
        }
        return $value;
    }
}

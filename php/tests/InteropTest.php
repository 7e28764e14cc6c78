<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove\Tests;

use Kestrove\Credentials;
use Kestrove\Kestrove;
use Kestrove\KestroveException;
use PHPUnit\Framework\TestCase;

/**
 * Values the command line made, opened here; values made here, opened by the command line;
 * and a failure's message, the command line's error line.
 */
final class InteropTest extends TestCase
{
    private string $binary;

    protected function setUp(): void
    {
        $this->binary = Fixtures::tool('KESTROVE_BINARY', 'the kestrove command');
    }

    /** @return list<string> the command's output lines (failures print "Error: ..."). */
    private function cli(string ...$args): array
    {
        $command = array_merge([$this->binary], $args);
        $process = proc_open($command, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
        self::assertIsResource($process);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        self::assertSame(0, proc_close($process), $err);
        self::assertStringEndsWith("\n", $out);
        return explode("\n", substr($out, 0, -1));
    }

    /** @param array<string, string> $row */
    private static function args(array $row): array
    {
        return ['-uSalt', $row['uSalt'], '-uPri', $row['uPri'], '-uPub', $row['uPub'],
                '-umPri', $row['umPri'], '-mPub', $row['mPub']];
    }

    public function testValuesCrossTheCommandLine(): void
    {
        [$uPri, $uPub, $uSalt, $pHash] = $this->cli('-mode', 'newUser', '-uPass', 'carol secret');
        [$umPri, $mPub] = $this->cli('-mode', 'setup', '-uPub', $uPub);
        [$ct] = $this->cli('-mode', 'encrypt', '-mPub', $mPub, '-data', 'from the command line');
        $carol = Credentials::fromCli(compact('uPri', 'uPub', 'uSalt', 'umPri', 'mPub'));
        $key = Kestrove::unlock('carol secret', $carol);
        self::assertSame('from the command line', $key->decrypt(Kestrove::fromBase64url($ct)));
        $key->close();
        self::assertTrue(Kestrove::checkPass('carol secret', $pHash));

        // Made here: Alice's ciphertext, a wrap of her master key for Carol, Carol's new seal.
        ['user' => $alice, 'credentials' => $cr] = Fixtures::made();
        $row = $cr->toCli();
        $mine = Kestrove::toBase64url(Kestrove::encrypt($cr->masterPublic, 'from PHP'));
        self::assertSame(['from PHP'], $this->cli('-mode', 'decrypt', '-uPass',
            Fixtures::MADE_PASSWORD, ...self::args($row), ...['-data', $mine]));
        self::assertSame(['true'], $this->cli('-mode', 'checkPass', '-uPass',
            Fixtures::MADE_PASSWORD, '-pHash', $alice->hash));
        $forCarol = Kestrove::authorise(Fixtures::MADE_PASSWORD, $cr, $carol->public);
        $carolRow = ['umPri' => Kestrove::toBase64url($forCarol), 'mPub' => $row['mPub']]
            + $carol->toCli();
        self::assertSame(['from PHP'], $this->cli('-mode', 'decrypt', '-uPass', 'carol secret',
            ...self::args($carolRow), ...['-data', $mine]));
        $changed = Kestrove::changePass('carol secret', 'carol new', $carol);
        self::assertSame(['from PHP'], $this->cli('-mode', 'decrypt', '-uPass', 'carol new',
            ...self::args($changed->toCli() + $carolRow), ...['-data', $mine]));
        self::assertSame(['true'], $this->cli('-mode', 'checkPass', '-uPass', 'carol new',
            '-pHash', $changed->hash));

        // The same failures, the same text.
        $failures = [
            [['-mode', 'decrypt', '-uPass', 'wrong', ...self::args($row), '-data', $mine],
             fn () => Kestrove::decrypt('wrong', $cr, Kestrove::fromBase64url($mine))],
            [['-mode', 'checkPass', '-uPass', 'x', '-pHash', '$2a$99$' . str_repeat('a', 53)],
             fn () => Kestrove::checkPass('x', '$2a$99$' . str_repeat('a', 53))],
            [['-mode', 'changePass', '-uPass', 'wrong', '-nPass', 'x', '-uSalt', $row['uSalt'],
              '-uPri', $row['uPri'], '-uPub', $row['uPub']],
             fn () => Kestrove::changePass('wrong', 'x', $alice)],
            [['-mode', 'encrypt', '-mPub', 'A', '-data', 'x'],
             fn () => Kestrove::fromBase64url('A')],
        ];
        foreach ($failures as [$args, $call]) {
            [$line] = $this->cli(...$args);
            try {
                $call();
                self::fail("no exception where the command line printed $line");
            } catch (KestroveException $e) {
                self::assertSame($line, 'Error: ' . $e->getMessage());
            }
        }
    }
}

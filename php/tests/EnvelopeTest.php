<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove\Tests;

use Kestrove\Credentials;
use Kestrove\Kestrove;
use Kestrove\KestroveException;
use PHPUnit\Framework\TestCase;

/** Key IDs, envelopes, and a rotation's moves to a second master key. */
final class EnvelopeTest extends TestCase
{
    /** Asserts that $call throws the exception of $reason, its message starting with $prefix. */
    private static function assertFails(string $name, callable $call, string $reason,
                                        string $prefix = ''): void
    {
        try {
            $call();
            self::fail("$name: no exception");
        } catch (KestroveException $e) {
            self::assertSame($reason, $e->getReason(), "$name: " . $e->getMessage());
            self::assertSame($prefix, substr($e->getMessage(), 0, strlen($prefix)), $name);
        }
    }

    /** The key IDs of tests/fixtures/key_id_kat.txt, computed with hashlib. */
    public function testKeyIdVectors(): void
    {
        foreach (Fixtures::records('key_id_kat.txt') as $r) {
            $key = Kestrove::fromBase64url($r['key']);
            if (isset($r['error'])) {
                self::assertFails($r['name'], fn () => Kestrove::keyId($key), $r['error']);
            } else {
                self::assertSame($r['id'], Kestrove::keyId($key), $r['name']);
            }
        }
    }

    /**
     * The envelopes of tests/fixtures/envelope_kat.txt, made with PyCryptodome, opened with the
     * credentials they name: by a handle each, and by the whole chain once.
     */
    public function testEnvelopeVectors(): void
    {
        $records = Fixtures::records('envelope_kat.txt');
        $row = array_shift($records);
        $password = (string) hex2bin($row['password']);
        $creds = Credentials::fromCli($row);
        $key = Kestrove::unlock($password, $creds);
        $masterId = Kestrove::keyId($creds->masterPublic);
        $opened = 0;
        foreach ($records as $r) {
            $envelope = Kestrove::fromBase64url($r['envelope']);
            $context = (string) hex2bin($r['context']);
            if (isset($r['error'])) {
                self::assertFails($r['name'], fn () => $key->envelopeDecrypt($envelope, $context),
                                  $r['error']);
                continue;
            }
            $plaintext = (string) hex2bin($r['plaintext']);
            self::assertSame($plaintext, $key->envelopeDecrypt($envelope, $context), $r['name']);
            if ($r['name'] !== 'key_id_changed_still_opens') {
                self::assertSame($masterId, Kestrove::envelopeKeyId($envelope), $r['name']);
            }
            if ($opened++ === 0) {
                self::assertSame($plaintext, Kestrove::envelopeDecrypt(
                    $password, $creds, $envelope, context: $context), $r['name']);
            }
        }
        self::assertGreaterThanOrEqual(3, $opened);
        $key->close();
    }

    /** Envelopes made here, opened, and every mix-up refused with its reason. */
    public function testEnvelopeRoundTrip(): void
    {
        $k = Fixtures::kat();
        $cr = $k['credentials'];
        $mPub = $cr->masterPublic;
        $key = Kestrove::unlock($k['password'], $cr);
        $data = str_repeat("a row longer than one RSA block\0", 40);
        $envelope = Kestrove::envelopeEncrypt($mPub, $data, context: 'items/42');
        self::assertSame(strlen($data) + Kestrove::ENVELOPE_OVERHEAD, strlen($envelope));
        self::assertSame($data, $key->envelopeDecrypt($envelope, context: 'items/42'));
        self::assertSame($data, Kestrove::envelopeDecrypt($k['password'], $cr, $envelope,
                                                          'items/42'));
        $bare = Kestrove::envelopeEncrypt($mPub, '');
        self::assertSame('', $key->envelopeDecrypt($bare));
        self::assertSame(Kestrove::keyId($mPub), Kestrove::envelopeKeyId($envelope));

        $plain = $k['cases'][0]['ciphertext'];
        $closed = Kestrove::unlock($k['password'], $cr);
        $closed->close();
        $cases = [
            'flipped body' => [fn () => $key->envelopeDecrypt(
                Fixtures::flipped($envelope, strlen($envelope) - 40), 'items/42'),
                'bad_ciphertext', 'decryption error'],
            'cut' => [fn () => $key->envelopeDecrypt(substr($envelope, 0, -1), 'items/42'),
                'bad_ciphertext', 'decryption error'],
            'wrong context' => [fn () => $key->envelopeDecrypt($envelope, 'items/43'),
                'bad_ciphertext', 'decryption error'],
            'context left out' => [fn () => $key->envelopeDecrypt($envelope),
                'bad_ciphertext', 'decryption error'],
            'context where there was none' => [fn () => $key->envelopeDecrypt($bare, 'items/42'),
                'bad_ciphertext', 'decryption error'],
            'not an envelope' => [fn () => Kestrove::envelopeKeyId('kenv'),
                'bad_ciphertext', 'decryption error'],
            'plain ciphertext opened' => [fn () => $key->envelopeDecrypt($plain),
                'invalid_input'],
            'plain ciphertext opened with the password' => [fn () => Kestrove::envelopeDecrypt(
                $k['password'], $cr, $plain), 'invalid_input'],
            "plain ciphertext's key ID" => [fn () => Kestrove::envelopeKeyId($plain),
                'invalid_input'],
            'plain ciphertext rewrapped' => [fn () => $key->envelopeRewrap($mPub, $plain),
                'invalid_input'],
            'envelope given to decrypt' => [fn () => $key->decrypt($envelope), 'invalid_input'],
            'uPub as the master key' => [fn () => Kestrove::envelopeEncrypt($cr->public, $data),
                'invalid_input', 'mPub is 448 bytes, the size of a uPub'],
            'context too large' => [fn () => Kestrove::envelopeEncrypt(
                $mPub, $data, str_repeat('c', 65536)), 'invalid_input',
                'envelope context too large: 65536 bytes (at most 65535)'],
            'short key ID key' => [fn () => Kestrove::keyId(substr($cr->public, 0, 100)),
                'invalid_input', 'not a kestrove public key'],
            'closed handle' => [fn () => $closed->envelopeDecrypt($envelope, 'items/42'),
                'invalid_argument', 'no unlocked key'],
            'closed handle rewraps' => [fn () => $closed->envelopeRewrap($mPub, $envelope),
                'invalid_argument', 'no unlocked key'],
            'closed handle rekeys' => [fn () => $closed->envelopeRekey($mPub, $envelope),
                'invalid_argument', 'no unlocked key'],
        ];
        foreach ($cases as $name => [$call, $reason]) {
            self::assertFails($name, $call, $reason, $cases[$name][2] ?? '');
        }
        $key->close();
    }

    /** A rotation's moves to a second master key: rewrapTo, envelopeRewrap, envelopeRekey. */
    public function testRewrapToAnotherKey(): void
    {
        $k = Fixtures::kat();
        ['master' => $master, 'credentials' => $made] = Fixtures::made();
        $old = Kestrove::unlock($k['password'], $k['credentials'], maxUses: 100);
        $target = Kestrove::unlock(Fixtures::MADE_PASSWORD, $made, maxUses: 5);
        ['ciphertext' => $ct, 'plaintext' => $plaintext] = $k['cases'][0];

        $moved = $old->rewrapTo($target, $ct);
        self::assertSame(5, $target->status()->usesLeft, 'rewrapTo spent a use of the target');
        self::assertSame($plaintext, $target->decrypt($moved));
        self::assertFails('the moved ciphertext under the old key', fn () => $old->decrypt($moved),
                          'bad_ciphertext');
        $same = $old->rewrapTo($old, $ct);
        self::assertNotSame($ct, $same);
        self::assertSame($plaintext, $old->decrypt($same));

        $data = "the data of one row";
        $envelope = Kestrove::envelopeEncrypt($k['credentials']->masterPublic, $data, 'items/7');
        $rewrapped = $old->envelopeRewrap($master->masterPublic, $envelope);
        $rekeyed = $old->envelopeRekey($master->masterPublic, $envelope, context: 'items/7');
        foreach (['rewrapped' => $rewrapped, 'rekeyed' => $rekeyed] as $name => $e) {
            self::assertSame($data, $target->envelopeDecrypt($e, 'items/7'), $name);
            self::assertSame(Kestrove::keyId($master->masterPublic), Kestrove::envelopeKeyId($e));
            self::assertFails("$name under the old key", fn () => $old->envelopeDecrypt(
                $e, 'items/7'), 'bad_ciphertext');
        }
        // Rewrap keeps the body (after the wrapped data key) and the key; rekey replaces both.
        $body = strlen($envelope) - strlen($data) - 16;
        self::assertSame(substr($envelope, $body), substr($rewrapped, $body));
        self::assertNotSame(substr($envelope, $body), substr($rekeyed, $body));
        self::assertFails('rekey without the context', fn () => $old->envelopeRekey(
            $master->masterPublic, $envelope), 'bad_ciphertext', 'decryption error');
        self::assertFails('rewrap to a uPub', fn () => $old->envelopeRewrap(
            $k['credentials']->public, $envelope), 'invalid_input',
            'mPub is 448 bytes, the size of a uPub');

        // A closed or expired target is refused before anything is decrypted, and so is a
        // closed handle.
        $closed = Kestrove::unlock(Fixtures::MADE_PASSWORD, $made);
        $closed->close();
        $before = $old->status()->usesLeft;
        self::assertFails('closed target', fn () => $old->rewrapTo($closed, $ct),
                          'invalid_argument', 'target: no unlocked key');
        self::assertFails('closed handle', fn () => $closed->rewrapTo($target, $ct),
                          'invalid_argument', 'no unlocked key');
        $spent = Kestrove::unlock($k['password'], $k['credentials'], maxUses: 1);
        $spent->decrypt($ct);
        self::assertFails('expired target', fn () => $old->rewrapTo($spent, $ct),
                          'handle_expired', 'target: ');
        self::assertSame($before, $old->status()->usesLeft, 'a refused target spent a use');
        $old->close();
        $target->close();
    }
}

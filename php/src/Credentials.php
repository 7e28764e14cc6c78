<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * The five stored values a user needs to open the master key, as one record, so that they
 * cannot be passed in the wrong order; raw bytes in PHP strings. var_dump() and print_r() show
 * how long each value is, none of its bytes; equals() compares in constant time.
 */
final readonly class Credentials implements UserRecord
{
    /** The command line's name of each value, in the order of its newUser and setup output. */
    private const CLI_NAMES = ['sealed' => 'uPri', 'public' => 'uPub', 'salt' => 'uSalt',
                               'wrapped' => 'umPri', 'masterPublic' => 'mPub'];

    public function __construct(
        public string $salt,          // uSalt: the seal's salt, 16 bytes
        public string $sealed,        // uPri: the sealed private key
        public string $public,        // uPub: the user's public key, 448 bytes
        public string $wrapped,       // umPri: the master key wrapped for the user
        public string $masterPublic,  // mPub: the master public key, 384 bytes
    ) {
    }

    /** The record of a user (a NewUserResult) holding a copy of the master key (a SetupResult). */
    public static function of(UserRecord $user, SetupResult|RotateResult $master): self
    {
        return new self($user->salt(), $user->sealed(), $user->publicKey(), $master->wrapped,
                        $master->masterPublic);
    }

    /**
     * The record from the command line's names and base64url text (uSalt uPri uPub umPri mPub;
     * other keys, such as pHash, are ignored), as a stored row read from JSON gives it. A
     * missing or unreadable value throws InvalidInputException naming it.
     *
     * @param array<string, mixed> $values
     */
    public static function fromCli(array $values): self
    {
        $raw = [];
        foreach (self::CLI_NAMES as $field => $name) {
            if (!array_key_exists($name, $values)) {
                throw InvalidInputException::because("missing $name");
            }
            $text = $values[$name];
            if (!is_string($text)) {
                throw InvalidInputException::because(
                    "$name: base64url text expected, not " . get_debug_type($text));
            }
            try {
                $raw[$field] = Kestrove::fromBase64url($text);
            } catch (InvalidInputException $e) {
                throw new InvalidInputException("$name: " . $e->getMessage(), $e->getStatus(),
                                                $e->getCode());
            }
        }
        return new self(...$raw);
    }

    /**
     * The record with the command line's names and base64url text: uPri uPub uSalt umPri mPub.
     *
     * @return array{uPri: string, uPub: string, uSalt: string, umPri: string, mPub: string}
     */
    public function toCli(): array
    {
        return ['uPri' => Kestrove::toBase64url($this->sealed),
                'uPub' => Kestrove::toBase64url($this->public),
                'uSalt' => Kestrove::toBase64url($this->salt),
                'umPri' => Kestrove::toBase64url($this->wrapped),
                'mPub' => Kestrove::toBase64url($this->masterPublic)];
    }

    /** Whether two records hold the same values, each compared in constant time. */
    public function equals(self $other): bool
    {
        $same = true;
        foreach (array_keys(self::CLI_NAMES) as $field) {
            // Every field compared, so that the time tells nothing of where they differ.
            $same = hash_equals($this->{$field}, $other->{$field}) && $same;
        }
        return $same;
    }

    /** A copy with other master key values: after authorise() for this user, or a rotation. */
    public function withMaster(string $wrapped, string $masterPublic): self
    {
        return new self($this->salt, $this->sealed, $this->public, $wrapped, $masterPublic);
    }

    public function salt(): string
    {
        return $this->salt;
    }

    public function sealed(): string
    {
        return $this->sealed;
    }

    public function publicKey(): string
    {
        return $this->public;
    }

    /** @return array<string, string> */
    public function __debugInfo(): array
    {
        return Lengths::of(['salt' => $this->salt, 'sealed' => $this->sealed,
                            'public' => $this->public, 'wrapped' => $this->wrapped,
                            'masterPublic' => $this->masterPublic]);
    }
}

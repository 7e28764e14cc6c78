<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** newUser()'s result. var_dump() shows the values' lengths, none of their bytes. */
final readonly class NewUserResult implements UserRecord
{
    public function __construct(
        public string $sealed,  // uPri
        public string $public,  // uPub
        public string $salt,    // uSalt
        public string $hash,    // pHash
    ) {
    }

    /**
     * The command line's names and text: uPri uPub uSalt pHash.
     *
     * @return array{uPri: string, uPub: string, uSalt: string, pHash: string}
     */
    public function toCli(): array
    {
        return ['uPri' => Kestrove::toBase64url($this->sealed),
                'uPub' => Kestrove::toBase64url($this->public),
                'uSalt' => Kestrove::toBase64url($this->salt), 'pHash' => $this->hash];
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
        return Lengths::of(['sealed' => $this->sealed, 'public' => $this->public,
                            'salt' => $this->salt, 'hash' => $this->hash]);
    }
}

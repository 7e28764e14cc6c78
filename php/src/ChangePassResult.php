<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** changePass()'s result. var_dump() shows the values' lengths, none of their bytes. */
final readonly class ChangePassResult
{
    public function __construct(
        public string $sealed,  // the new uPri
        public string $salt,    // the new uSalt
        public string $hash,    // the new pHash
    ) {
    }

    /**
     * The command line's names and text, in its order: uSalt uPri pHash.
     *
     * @return array{uSalt: string, uPri: string, pHash: string}
     */
    public function toCli(): array
    {
        return ['uSalt' => Kestrove::toBase64url($this->salt),
                'uPri' => Kestrove::toBase64url($this->sealed), 'pHash' => $this->hash];
    }

    /** @return array<string, string> */
    public function __debugInfo(): array
    {
        return Lengths::of(['sealed' => $this->sealed, 'salt' => $this->salt,
                            'hash' => $this->hash]);
    }
}

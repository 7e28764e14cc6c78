<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** setup()'s result. var_dump() shows the values' lengths, none of their bytes. */
final readonly class SetupResult
{
    public function __construct(
        public string $wrapped,       // umPri
        public string $masterPublic,  // mPub
    ) {
    }

    /**
     * The command line's names and text: umPri mPub.
     *
     * @return array{umPri: string, mPub: string}
     */
    public function toCli(): array
    {
        return ['umPri' => Kestrove::toBase64url($this->wrapped),
                'mPub' => Kestrove::toBase64url($this->masterPublic)];
    }

    /** @return array<string, string> */
    public function __debugInfo(): array
    {
        return Lengths::of(['wrapped' => $this->wrapped, 'masterPublic' => $this->masterPublic]);
    }
}

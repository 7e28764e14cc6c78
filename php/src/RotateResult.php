<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * Unlocked::rotate()'s result: the new master key wrapped for the caller and the new master
 * public key, as setup() gives them, and an Unlocked on the new key.
 */
final readonly class RotateResult
{
    public function __construct(
        public string $wrapped,       // umPri
        public string $masterPublic,  // mPub
        public Unlocked $handle,
    ) {
    }

    /**
     * The command line's names and text: umPri mPub.
     *
     * @return array{umPri: string, mPub: string}
     */
    public function toCli(): array
    {
        return (new SetupResult($this->wrapped, $this->masterPublic))->toCli();
    }

    /** @return array<string, mixed> */
    public function __debugInfo(): array
    {
        return Lengths::of(['wrapped' => $this->wrapped, 'masterPublic' => $this->masterPublic])
            + ['handle' => $this->handle];
    }
}

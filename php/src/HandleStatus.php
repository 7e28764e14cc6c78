<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * What is left of an Unlocked's limits (nothing secret): null where it has no limit of that
 * kind. Seconds are rounded up.
 */
final readonly class HandleStatus
{
    public function __construct(
        public bool $expired,  // a limit was reached and the key wiped
        public ?int $usesLeft,
        public ?int $idleSecondsLeft,
        public ?int $ageSecondsLeft,
    ) {
    }
}

<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * A call the interface does not allow: a value out of range, an Unlocked used
 * after close(), copied or serialized.
 */
final class InvalidArgumentException extends KestroveException
{
    protected const STATUS = 2;
}

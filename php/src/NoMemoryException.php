<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** Memory ran out. */
final class NoMemoryException extends KestroveException
{
    protected const STATUS = 3;
}

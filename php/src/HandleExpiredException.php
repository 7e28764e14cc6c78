<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * An Unlocked reached one of the limits unlock() gave it (uses, idle time, age) and
 * its key was wiped: unlock again from the credentials.
 */
final class HandleExpiredException extends KestroveException
{
}

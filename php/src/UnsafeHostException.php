<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * No longer thrown. Builds of 0.4 before the library carried its own libcrypto gave this
 * reason for a process with hooks in libcrypto; it stays reserved.
 */
final class UnsafeHostException extends KestroveException
{
}

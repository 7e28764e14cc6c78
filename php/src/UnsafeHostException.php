<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * The process put a hook of its own into libcrypto (an engine made default for RSA
 * or random numbers, a random or RSA method) that would see keys or random values: nothing
 * was done.
 */
final class UnsafeHostException extends KestroveException
{
}

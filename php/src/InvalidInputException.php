<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * A value's encoding, size or form is wrong: bad base64url, a key too large or too
 * short, an even modulus, an unreadable hash, a stored record without one of its values.
 */
final class InvalidInputException extends KestroveException
{
}

<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * The password opens the seal, but the wrapped master key or the master
 * public key do not belong to it.
 */
final class MismatchedCredentialsException extends KestroveException
{
}

<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * The password does not open the sealed key (or salt, sealed key and public key
 * do not belong together, which cannot be told apart).
 */
final class WrongPasswordException extends KestroveException
{
}

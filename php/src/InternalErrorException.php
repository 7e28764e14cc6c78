<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** libcrypto or the random source failed (rare); or the library could not be loaded. */
final class InternalErrorException extends KestroveException
{
}

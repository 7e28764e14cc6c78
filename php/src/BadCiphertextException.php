<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * The ciphertext does not decrypt under the master key: one reason for every way
 * it fails, with no detail.
 */
final class BadCiphertextException extends KestroveException
{
}

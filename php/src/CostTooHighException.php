<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** A hash's cost is above the limit checkPass() was given; nothing was computed. */
final class CostTooHighException extends KestroveException
{
}

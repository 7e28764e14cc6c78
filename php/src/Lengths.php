<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/**
 * What var_dump() and print_r() show of a record: how long each value is, none of its bytes.
 *
 * @internal
 */
final class Lengths
{
    /**
     * @param array<string, string> $values
     * @return array<string, string>
     */
    public static function of(array $values): array
    {
        return array_map(static fn (string $v): string => sprintf('<%d bytes>', strlen($v)),
                         $values);
    }
}

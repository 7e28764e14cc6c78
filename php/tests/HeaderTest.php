<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove\Tests;

use PHPUnit\Framework\TestCase;

/**
 * The header FFI loads (kestrove_ffi.h) declares kestrove.h's own types and functions: every
 * declaration in it, comments and spacing aside, is one of kestrove.h's, so that a change to
 * the C interface cannot leave the package calling a function with the wrong arguments.
 */
final class HeaderTest extends TestCase
{
    /** @return array<string, string> each declaration, normalised, by the name it declares */
    private static function declarations(string $text): array
    {
        $text = (string) preg_replace('~/\*.*?\*/|//[^\n]*~s', ' ', $text);
        $text = (string) preg_replace('~^\s*#.*$~m', ' ', $text);
        $text = str_replace(['KESTROVE_EXPORT ', 'KESTROVE_MESSAGE_SIZE'], ['', '256'], $text);
        $text = (string) preg_replace('~extern "C" \{|^\}$~m', ' ', $text);
        $found = [];
        // Type definitions (with a body), then prototypes.
        preg_match_all('~typedef\s+(?:struct|enum)\s+\w+\s*\{[^}]*\}\s*(\w+)\s*;|'
                       . 'typedef\s+struct\s+\w+\s+(\w+)\s*;|'
                       . '[\w\s\*]*?\b(kestrove_\w+)\s*\([^;{]*\)\s*;~', $text, $matches,
                       PREG_SET_ORDER);
        foreach ($matches as $m) {
            $name = ($m[1] ?? '') ?: (($m[2] ?? '') ?: $m[3]);
            $found[$name] = trim((string) preg_replace('~\s+~', ' ',
                                 (string) preg_replace('~\s*([(){},;*\[\]])\s*~', '$1', $m[0])));
        }
        return $found;
    }

    public function testEveryDeclarationIsKestroveHs(): void
    {
        $header = getenv('KESTROVE_HEADER')
            ?: dirname(__DIR__, 2) . '/modules/kestrove/capi/kestrove.h';
        if (!is_file($header)) {
            Fixtures::tool('KESTROVE_HEADER', 'kestrove.h');
        }
        $c = self::declarations((string) file_get_contents($header));
        $ffi = self::declarations((string) file_get_contents(dirname(__DIR__) . '/kestrove_ffi.h'));
        self::assertGreaterThan(30, count($ffi));
        foreach ($ffi as $name => $declaration) {
            self::assertArrayHasKey($name, $c, "$name is not in kestrove.h");
            self::assertSame($c[$name], $declaration, $name);
        }
    }
}

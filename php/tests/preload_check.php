<?php
// SPDX-License-Identifier: Apache-2.0
// Run by the suite (tests/php_test.cmake) as a web server runs PHP: ffi.enable=preload, under
// php-cgi (whose FFI, unlike the command line's, works only in preloaded code) and the command
// line, with and without opcache.preload naming preload.php. Prints "preloaded: <plaintext>"
// when the package ran on the preloaded declarations, or the exception that says to preload.
declare(strict_types=1);

require getenv('KESTROVE_AUTOLOAD');
require __DIR__ . '/Fixtures.php';

use Kestrove\Kestrove;
use Kestrove\KestroveException;
use Kestrove\Tests\Fixtures;

try {
    $k = Fixtures::kat();
    $key = Kestrove::unlock($k['password'], $k['credentials']);
    $plaintext = $key->decrypt($k['cases'][0]['ciphertext']);
    $key->close();
    echo (Kestrove::runtime()->preloaded ? 'preloaded: ' : 'loaded: '), $plaintext, "\n";
} catch (KestroveException $e) {
    echo $e::class, ': ', $e->getMessage(), "\n";
}

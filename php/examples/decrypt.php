<?php
// SPDX-License-Identifier: Apache-2.0
// Decrypts ciphertexts (base64url, one a line on standard input) for the user whose stored row,
// the command line's names and text as JSON, is in the file named by the first argument; the
// password comes from the environment (KESTROVE_PASSWORD). The key is unlocked once for all.
// Run from the application's directory, where Composer installed the package:
//   KESTROVE_PASSWORD=... php vendor/kestrove/kestrove/examples/decrypt.php row.json < lines
declare(strict_types=1);

require getenv('KESTROVE_AUTOLOAD') ?: 'vendor/autoload.php';

use Kestrove\Credentials;
use Kestrove\Kestrove;
use Kestrove\KestroveException;

$row = json_decode((string) file_get_contents($argv[1]), true, flags: JSON_THROW_ON_ERROR);
try {
    $key = Kestrove::unlock((string) getenv('KESTROVE_PASSWORD'), Credentials::fromCli($row));
} catch (KestroveException $e) {
    fwrite(STDERR, "Error: {$e->getMessage()} ({$e->getReason()})\n");
    exit(1);
}
while (($line = fgets(STDIN)) !== false) {
    try {
        echo $key->decrypt(Kestrove::fromBase64url(rtrim($line, "\r\n"))), "\n";
    } catch (KestroveException $e) {
        // One bad line is reported and the rest still decrypted.
        echo "Error: {$e->getMessage()}\n";
    }
}
$key->close();

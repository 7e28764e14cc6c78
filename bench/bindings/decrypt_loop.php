<?php
// SPDX-License-Identifier: Apache-2.0
// The PHP package's handle decryption, the loop of decrypt_loop.c: prints the nanoseconds per
// item of <items> decryptions of the first ciphertext of <fixtures>/decrypt_kat.txt, after one
// untimed. Run by scripts/bench_bindings.sh, interleaved with the C and Go loops.
//   php decrypt_loop.php <fixtures dir> <items>
declare(strict_types=1);

spl_autoload_register(static function (string $class): void {
    $file = dirname(__DIR__, 2) . '/php/src/' . substr($class, strlen('Kestrove\\')) . '.php';
    if (str_starts_with($class, 'Kestrove\\') && is_file($file)) {
        require $file;
    }
});

use Kestrove\Credentials;
use Kestrove\Kestrove;

[, $fixtures, $items] = $argv;
$row = [];
foreach (file("$fixtures/decrypt_kat.txt", FILE_IGNORE_NEW_LINES) as $line) {
    if ($line !== '' && $line[0] !== '#') {
        [$name, $value] = explode('=', $line, 2);
        $row[$name] ??= $value;
    }
}
$key = Kestrove::unlock((string) hex2bin($row['password']), Credentials::fromCli($row));
$ciphertext = Kestrove::fromBase64url($row['ciphertext']);
$key->decrypt($ciphertext);
$items = (int) $items;
$start = hrtime(true);
for ($i = 0; $i < $items; ++$i) {
    $key->decrypt($ciphertext);
}
printf("%.0f\n", (hrtime(true) - $start) / $items);
$key->close();

<?php
// SPDX-License-Identifier: Apache-2.0
// The PHP package's handle decryption against the same loop in C, in one process: each round
// times a batch of decryptions through Kestrove\Unlocked and a batch through floor.c's C loop
// (loaded with FFI), in turn and in alternating order, so that a busy machine slows both alike.
// Each batch is timed on the clock and in the process's CPU time. Prints the means of the
// rounds' ratios php/c (clock, then CPU) with their standard errors, the median clock ratio,
// and the medians per item of both sides. Run by scripts/bench_bindings.sh:
//   php decrypt_against_c.php <fixtures dir> <floor.so> <rounds>
declare(strict_types=1);

spl_autoload_register(static function (string $class): void {
    $file = dirname(__DIR__, 2) . '/php/src/' . substr($class, strlen('Kestrove\\')) . '.php';
    if (str_starts_with($class, 'Kestrove\\') && is_file($file)) {
        require $file;
    }
});

use Kestrove\Credentials;
use Kestrove\Kestrove;

const BATCH = 10;

[, $fixtures, $floorLibrary, $rounds] = $argv;
$row = [];
foreach (file("$fixtures/decrypt_kat.txt", FILE_IGNORE_NEW_LINES) as $line) {
    if ($line !== '' && $line[0] !== '#') {
        [$name, $value] = explode('=', $line, 2);
        $row[$name] ??= $value;
    }
}
$key = Kestrove::unlock((string) hex2bin($row['password']), Credentials::fromCli($row));
$ciphertext = Kestrove::fromBase64url($row['ciphertext']);
$floor = FFI::cdef('int floor_open(const char *fixtures); long long floor_loop(long n);',
                   $floorLibrary);
if ($floor->floor_open($fixtures) !== 1) {
    fwrite(STDERR, "the floor could not unlock the fixtures' user\n");
    exit(1);
}

// A batch on the clock and in the process's CPU time (user and system), in nanoseconds.
$timed = static function (callable $run): array {
    $usage = getrusage();
    $cpu = ($usage['ru_utime.tv_sec'] + $usage['ru_stime.tv_sec']) * 1e9
        + ($usage['ru_utime.tv_usec'] + $usage['ru_stime.tv_usec']) * 1e3;
    $start = hrtime(true);
    $run();
    $wall = hrtime(true) - $start;
    $usage = getrusage();
    return [$wall, ($usage['ru_utime.tv_sec'] + $usage['ru_stime.tv_sec']) * 1e9
        + ($usage['ru_utime.tv_usec'] + $usage['ru_stime.tv_usec']) * 1e3 - $cpu];
};
$phpBatch = static function () use ($key, $ciphertext): void {
    for ($i = 0; $i < BATCH; ++$i) {
        $key->decrypt($ciphertext);
    }
};
$cBatch = static function () use ($floor): void {
    if ($floor->floor_loop(BATCH) < 0) {
        throw new RuntimeException('the floor failed to decrypt');
    }
};
$median = static function (array $xs): float {
    sort($xs);
    $n = count($xs);
    return $n % 2 ? $xs[intdiv($n, 2)] : ($xs[$n / 2 - 1] + $xs[$n / 2]) / 2;
};
$meanAndError = static function (array $xs): array {
    $n = count($xs);
    $mean = array_sum($xs) / $n;
    $squares = array_sum(array_map(static fn ($x) => ($x - $mean) ** 2, $xs));
    return [$mean, sqrt($squares / ($n - 1) / $n)];
};

$phpBatch();
$cBatch();
$ratios = $cpuRatios = $phpTimes = $cTimes = [];
for ($round = 0; $round < (int) $rounds; ++$round) {
    if ($round % 2 === 0) {
        [$p, $pCpu] = $timed($phpBatch);
        [$c, $cCpu] = $timed($cBatch);
    } else {
        [$c, $cCpu] = $timed($cBatch);
        [$p, $pCpu] = $timed($phpBatch);
    }
    $ratios[] = $p / $c;
    $cpuRatios[] = $pCpu / $cCpu;
    $phpTimes[] = $p / BATCH;
    $cTimes[] = $c / BATCH;
}
[$mean, $se] = $meanAndError($ratios);
[$cpuMean, $cpuSe] = $meanAndError($cpuRatios);
printf("php/c %.4f se %.4f median %.4f cpu %.4f se %.4f php-ns/item %.0f c-ns/item %.0f\n",
       $mean, $se, $median($ratios), $cpuMean, $cpuSe, $median($phpTimes), $median($cTimes));
$key->close();

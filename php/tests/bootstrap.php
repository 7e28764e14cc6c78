<?php
// SPDX-License-Identifier: Apache-2.0
// The package as Composer installed it (KESTROVE_AUTOLOAD: an application's
// vendor/autoload.php), or this checkout's own vendor/, and the tests' fixtures.
declare(strict_types=1);

require getenv('KESTROVE_AUTOLOAD') ?: dirname(__DIR__) . '/vendor/autoload.php';
require __DIR__ . '/Fixtures.php';

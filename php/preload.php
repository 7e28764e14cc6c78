<?php
// SPDX-License-Identifier: Apache-2.0
// For PHP-FPM and other servers where FFI is allowed only while preloading (ffi.enable=preload,
// PHP's default outside the command line): name this file as opcache.preload, and the
// library's declarations are loaded once, when the server starts, under the scope "KESTROVE",
// which every request's Kestrove calls then use. php.ini:
//   opcache.enable=1
//   opcache.preload=/path/to/vendor/kestrove/kestrove/preload.php
//   opcache.preload_user=www-data
//   ffi.enable=preload
declare(strict_types=1);

FFI::load(__DIR__ . '/kestrove_ffi.h');

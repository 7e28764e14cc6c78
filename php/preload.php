<?php
// SPDX-License-Identifier: Apache-2.0
// For PHP-FPM and other servers, where FFI is allowed only in preloaded code (ffi.enable=preload,
// PHP's default outside the command line): the package's classes, which make every FFI call,
// compiled into opcache when the server starts, and the library's declarations under the scope
// "KESTROVE" that they use. php.ini:
//   ffi.enable=preload
//   ffi.preload=/app/vendor/kestrove/kestrove/kestrove_ffi.h
//   opcache.enable=1
//   opcache.preload=/app/vendor/kestrove/kestrove/preload.php
//   opcache.preload_user=www-data
// ffi.preload is what loads the declarations wherever the server starts as root (which needs
// opcache.preload_user, and then refuses FFI::load); without it, this file loads them itself.
declare(strict_types=1);

spl_autoload_register(static function (string $class): void {
    $prefix = 'Kestrove\\';
    if (str_starts_with($class, $prefix)) {
        $file = __DIR__ . '/src/' . str_replace('\\', '/', substr($class, strlen($prefix)))
            . '.php';
        if (is_file($file)) {
            require $file;
        }
    }
});
foreach (glob(__DIR__ . '/src/*.php') ?: [] as $file) {
    $name = 'Kestrove\\' . basename($file, '.php');
    class_exists($name) || interface_exists($name);
}

try {
    FFI::scope('KESTROVE');
} catch (FFI\Exception) {
    FFI::load(__DIR__ . '/kestrove_ffi.h');
}

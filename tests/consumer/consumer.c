// SPDX-License-Identifier: Apache-2.0
/* A C program built against an installed kestrove with nothing but
 * `cc $(pkg-config --cflags --libs kestrove)`, or by a C-only CMake project through
 * find_package(kestrove) and the target kestrove::capi (c/CMakeLists.txt). */
#include <kestrove.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  /* The "ascii" record of tests/fixtures/bcrypt_kat.txt. */
  static const char hash[] = "$2a$04$MSu1jZIakJaUW8LHT0BSAO9sKdR0MVUrbB13oATlQGBTKeaxBkS5i";
  static const char password[] = "correct horse battery staple";
  kestrove_error err;
  int matches = 0;
  if (kestrove_check_pass((const unsigned char *)password, strlen(password), hash, strlen(hash),
                          &matches, &err) != KESTROVE_OK || matches != 1) {
    printf("FAILED: check_pass: %s\n", err.message);
    return 1;
  }
  printf("kestrove %s: check_pass ok\n", kestrove_version());
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The floor of the PHP package's handle decryption: the same loop over kestrove_unlocked_decrypt
// in C, built as a shared object that decrypt_against_c.php loads with FFI beside the package,
// so that both run in one process, batch by batch in turn (scripts/bench_bindings.sh). The Go
// package's floor is go/internal/cfloor.
#define _POSIX_C_SOURCE 200809L

#include <kestrove.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The first value of a name in a fixture file (name=value lines), or NULL.
static char *value_of(const char *path, const char *name) {
  FILE *file = fopen(path, "r");
  if (file == NULL) return NULL;
  static char line[8192];
  char *found = NULL;
  size_t length = strlen(name);
  while (found == NULL && fgets(line, sizeof line, file) != NULL) {
    if (strncmp(line, name, length) == 0 && line[length] == '=') {
      line[strcspn(line, "\r\n")] = '\0';
      found = strdup(line + length + 1);
    }
  }
  fclose(file);
  return found;
}

static kestrove_buffer decoded(const char *path, const char *name) {
  kestrove_buffer out = {NULL, 0};
  char *text = value_of(path, name);
  if (text == NULL || kestrove_base64url_decode(text, strlen(text), &out, NULL) != KESTROVE_OK) {
    fprintf(stderr, "floor: no %s in %s\n", name, path);
    exit(1);
  }
  free(text);
  return out;
}

static kestrove_unlocked *key;
static kestrove_buffer ciphertext;

// Unlocks the first user of <fixtures>/decrypt_kat.txt and keeps its first ciphertext for
// floor_loop. 1 on success.
int floor_open(const char *fixtures) {
  char path[4096];
  snprintf(path, sizeof path, "%s/decrypt_kat.txt", fixtures);
  char *hex = value_of(path, "password");
  if (hex == NULL) return 0;
  uint8_t password[256];
  size_t password_size = strlen(hex) / 2;
  for (size_t i = 0; i < password_size && i < sizeof password; ++i) {
    unsigned byte;
    sscanf(hex + 2 * i, "%2x", &byte);
    password[i] = (uint8_t)byte;
  }
  free(hex);
  kestrove_buffer salt = decoded(path, "uSalt"), sealed = decoded(path, "uPri"),
                  public_key = decoded(path, "uPub"), wrapped = decoded(path, "umPri"),
                  master_public = decoded(path, "mPub");
  ciphertext = decoded(path, "ciphertext");
  kestrove_credentials credentials = {
      {salt.data, salt.size}, {sealed.data, sealed.size}, {public_key.data, public_key.size},
      {wrapped.data, wrapped.size}, {master_public.data, master_public.size}};
  int ok = kestrove_unlock_with(password, password_size, &credentials, &key, NULL) ==
           KESTROVE_OK;
  kestrove_buffer *all[] = {&salt, &sealed, &public_key, &wrapped, &master_public};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) kestrove_free(all[i]);
  return ok;
}

// Nanoseconds for n decryptions of the ciphertext, or -1 when one fails.
long long floor_loop(long n) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < n; ++i) {
    kestrove_buffer plaintext = {NULL, 0};
    if (kestrove_unlocked_decrypt(key, ciphertext.data, ciphertext.size, &plaintext, NULL) !=
        KESTROVE_OK)
      return -1;
    kestrove_free(&plaintext);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  return (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
}

// SPDX-License-Identifier: Apache-2.0
// The floor of the Go and PHP packages' handle decryption: the same loop over
// kestrove_unlocked_decrypt in C. Prints the nanoseconds per item of <items> decryptions of the
// first ciphertext of <fixtures>/decrypt_kat.txt, after one untimed. Run by
// scripts/bench_bindings.sh, interleaved with the Go and PHP loops.
//   decrypt_loop <fixtures dir> <items>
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
    fprintf(stderr, "decrypt_loop: no %s in %s\n", name, path);
    exit(1);
  }
  free(text);
  return out;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: decrypt_loop <fixtures dir> <items>\n");
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/decrypt_kat.txt", argv[1]);
  long items = atol(argv[2]);
  char *hex = value_of(path, "password");
  if (hex == NULL) return 1;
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
                  master_public = decoded(path, "mPub"), ciphertext = decoded(path, "ciphertext");
  kestrove_credentials credentials = {
      {salt.data, salt.size}, {sealed.data, sealed.size}, {public_key.data, public_key.size},
      {wrapped.data, wrapped.size}, {master_public.data, master_public.size}};
  kestrove_unlocked *key = NULL;
  kestrove_error error;
  if (kestrove_unlock_with(password, password_size, &credentials, &key, &error) != KESTROVE_OK) {
    fprintf(stderr, "decrypt_loop: %s\n", error.message);
    return 1;
  }
  struct timespec start, end;
  for (long i = -1; i < items; ++i) {
    if (i == 0) clock_gettime(CLOCK_MONOTONIC, &start);
    kestrove_buffer plaintext = {NULL, 0};
    if (kestrove_unlocked_decrypt(key, ciphertext.data, ciphertext.size, &plaintext, &error) !=
        KESTROVE_OK) {
      fprintf(stderr, "decrypt_loop: %s\n", error.message);
      return 1;
    }
    kestrove_free(&plaintext);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
  printf("%.0f\n", ns / (double)items);
  kestrove_unlocked_free(key);
  kestrove_buffer *all[] = {&salt, &sealed, &public_key, &wrapped, &master_public, &ciphertext};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) kestrove_free(all[i]);
  return 0;
}

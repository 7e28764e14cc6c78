// SPDX-License-Identifier: Apache-2.0
/* Helpers for the C programs that test kestrove.h: checks that count failures, and a reader for
 * the known-answer credentials in tests/fixtures/decrypt_kat.txt. */
#ifndef KESTROVE_CAPI_SUPPORT_H
#define KESTROVE_CAPI_SUPPORT_H

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrove.h"

#ifndef KESTROVE_FIXTURES_DIR
#error "KESTROVE_FIXTURES_DIR must name the tests/fixtures directory (a string literal)"
#endif

/* Atomic: the thread test checks from several threads. */
static atomic_int support_failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      support_failures++;                                                    \
    }                                                                        \
  } while (0)

/* A call that must succeed; on failure prints the library's message. */
#define CHECK_OK(call, err)                                                          \
  do {                                                                               \
    kestrove_status check_ok_status = (call);                                        \
    if (check_ok_status != KESTROVE_OK) {                                            \
      fprintf(stderr, "%s:%d: %s gave status %d: %s\n", __FILE__, __LINE__, #call,   \
              (int)check_ok_status, (err)->message);                                 \
      support_failures++;                                                            \
    }                                                                                \
  } while (0)

/* A call that must fail with this status and exactly this message. */
#define CHECK_FAILS(call, err, want_status, want_message)                                \
  do {                                                                                   \
    kestrove_status check_fails_status = (call);                                         \
    if (check_fails_status != (want_status) || (err)->status != (want_status) ||         \
        strcmp((err)->message, (want_message)) != 0) {                                   \
      fprintf(stderr, "%s:%d: %s gave status %d \"%s\", expected %d \"%s\"\n", __FILE__, \
              __LINE__, #call, (int)check_fails_status, (err)->message, (int)(want_status), \
              (want_message));                                                           \
      support_failures++;                                                                \
    }                                                                                    \
  } while (0)

/* A call that must fail with this status, message and reason, and leave its output empty. */
#define CHECK_REASON(call, err, out, want_status, want_message, want_reason)          \
  do {                                                                                \
    CHECK_FAILS(call, err, want_status, want_message);                                \
    if (kestrove_error_reason(err) != (want_reason)) {                                \
      fprintf(stderr, "%s:%d: %s gave reason %s, expected %s\n", __FILE__, __LINE__,  \
              #call, kestrove_reason_name(kestrove_error_reason(err)),                \
              kestrove_reason_name(want_reason));                                     \
      support_failures++;                                                             \
    }                                                                                 \
    CHECK((out)->data == NULL && (out)->size == 0);                                   \
  } while (0)

static int buffer_equals(const kestrove_buffer *b, const void *data, size_t size) {
  return b->size == size && (size == 0 || memcmp(b->data, data, size) == 0);
}

/* A decoded fixture value. */
typedef struct {
  uint8_t data[512];
  size_t size;
} fixture_value;

/* A fixture value: lowercase hex, or base64url without padding. Returns 0 on bad input. */
static int decode_hex(const char *text, fixture_value *out) {
  size_t n = strlen(text);
  if (n % 2 != 0 || n / 2 > sizeof out->data) return 0;
  for (size_t i = 0; i < n / 2; i++) {
    unsigned int byte;
    if (sscanf(text + 2 * i, "%2x", &byte) != 1) return 0;
    out->data[i] = (uint8_t)byte;
  }
  out->size = n / 2;
  return 1;
}

static int decode_base64url(const char *text, fixture_value *out) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint32_t bits = 0;
  int count = 0;
  out->size = 0;
  for (const char *p = text; *p != '\0'; p++) {
    const char *at = strchr(alphabet, *p);
    if (at == NULL) return 0;
    bits = (bits << 6) | (uint32_t)(at - alphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (out->size == sizeof out->data) return 0;
      out->data[out->size++] = (uint8_t)(bits >> count);
    }
  }
  return 1;
}

/* User A's credentials and one ciphertext with its plaintext, from decrypt_kat.txt: values
 * made by an independent implementation. */
typedef struct {
  fixture_value password, salt, sealed, public_key, wrapped, master_public;
  fixture_value ciphertext, plaintext; /* the record named "text" */
} fixture_credentials;

/* Reads the fixture; returns 0 (after printing why) when it cannot. */
static int read_credentials(fixture_credentials *c) {
  const char *path = KESTROVE_FIXTURES_DIR "/decrypt_kat.txt";
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    return 0;
  }
  static char line[4096];
  int in_text = 0, found = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    char *eq = strchr(line, '=');
    if (line[0] == '#' || eq == NULL) continue;
    *eq = '\0';
    const char *name = line, *value = eq + 1;
    int ok = 1;
    if (strcmp(name, "name") == 0) in_text = strcmp(value, "text") == 0;
    else if (strcmp(name, "password") == 0) ok = decode_hex(value, &c->password), found++;
    else if (strcmp(name, "uSalt") == 0) ok = decode_base64url(value, &c->salt), found++;
    else if (strcmp(name, "uPri") == 0) ok = decode_base64url(value, &c->sealed), found++;
    else if (strcmp(name, "uPub") == 0) ok = decode_base64url(value, &c->public_key), found++;
    else if (strcmp(name, "umPri") == 0) ok = decode_base64url(value, &c->wrapped), found++;
    else if (strcmp(name, "mPub") == 0) ok = decode_base64url(value, &c->master_public), found++;
    else if (in_text && strcmp(name, "ciphertext") == 0)
      ok = decode_base64url(value, &c->ciphertext), found++;
    else if (in_text && strcmp(name, "plaintext") == 0)
      ok = decode_hex(value, &c->plaintext), found++;
    if (!ok) {
      fprintf(stderr, "%s: cannot decode %s\n", path, name);
      fclose(f);
      return 0;
    }
  }
  fclose(f);
  if (found != 8) fprintf(stderr, "%s: found %d of the 8 values\n", path, found);
  return found == 8;
}

#endif /* KESTROVE_CAPI_SUPPORT_H */

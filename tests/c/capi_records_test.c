// SPDX-License-Identifier: Apache-2.0
/* kestrove.h's records, reasons, base64url, cost limit and buffer guard, from C, on credentials
 * made by an independent implementation (no key is generated here). */
#define _POSIX_C_SOURCE 200809L
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_support.h"
#include "kestrove.h"

#define TEXT(s) (const uint8_t *)(s), strlen(s)
#define VIEW(v) ((kestrove_view){(v).data, (v).size})

static kestrove_credentials record_of(const fixture_credentials *c) {
  kestrove_credentials r = {VIEW(c->salt), VIEW(c->sealed), VIEW(c->public_key),
                            VIEW(c->wrapped), VIEW(c->master_public)};
  return r;
}

/* The record functions give what the 0.2 functions give for the same values. */
static void records(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer plain, old_plain;
  const kestrove_credentials r = record_of(c);
  CHECK_OK(kestrove_decrypt_with(c->password.data, c->password.size, &r, c->ciphertext.data,
                                 c->ciphertext.size, &plain, &err), &err);
  CHECK(buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  CHECK(kestrove_error_reason(&err) == KESTROVE_REASON_NONE);
  CHECK_OK(kestrove_decrypt(c->password.data, c->password.size, c->salt.data, c->salt.size,
                            c->sealed.data, c->sealed.size, c->public_key.data,
                            c->public_key.size, c->wrapped.data, c->wrapped.size,
                            c->master_public.data, c->master_public.size, c->ciphertext.data,
                            c->ciphertext.size, &old_plain, &err), &err);
  CHECK(buffer_equals(&old_plain, plain.data, plain.size));
  kestrove_free(&plain);
  kestrove_free(&old_plain);

  kestrove_unlocked *handle = NULL;
  CHECK_OK(kestrove_unlock_with(c->password.data, c->password.size, &r, &handle, &err), &err);
  CHECK_OK(kestrove_unlocked_decrypt(handle, c->ciphertext.data, c->ciphertext.size, &plain,
                                     &err), &err);
  CHECK(buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  kestrove_free(&plain);

  /* Authorise for the user's own key, then decrypt with the new wrapped key. */
  kestrove_buffer wrapped2;
  CHECK_OK(kestrove_authorise_with(c->password.data, c->password.size, &r, c->public_key.data,
                                   c->public_key.size, &wrapped2, &err), &err);
  kestrove_credentials r2 = r;
  r2.wrapped = (kestrove_view){wrapped2.data, wrapped2.size};
  CHECK_OK(kestrove_decrypt_with(c->password.data, c->password.size, &r2, c->ciphertext.data,
                                 c->ciphertext.size, &plain, &err), &err);
  CHECK(buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  kestrove_free(&plain);
  kestrove_free(&wrapped2);

  /* Change the password: outputs in the order sealed, salt, hash; the new values open. */
  kestrove_buffer sealed, salt, hash;
  CHECK_OK(kestrove_change_pass_with(c->password.data, c->password.size, TEXT("new pass"), &r,
                                     &sealed, &salt, &hash, &err), &err);
  CHECK(salt.size == KESTROVE_SALT_SIZE && hash.size == KESTROVE_HASH_SIZE);
  CHECK(sealed.size > KESTROVE_SALT_SIZE);
  kestrove_credentials r3 = r;
  r3.sealed = (kestrove_view){sealed.data, sealed.size};
  r3.salt = (kestrove_view){salt.data, salt.size};
  CHECK_OK(kestrove_decrypt_with(TEXT("new pass"), &r3, c->ciphertext.data, c->ciphertext.size,
                                 &plain, &err), &err);
  CHECK(buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  int m = -1;
  CHECK_OK(kestrove_check_pass_limited(TEXT("new pass"), (const char *)hash.data, hash.size, 10,
                                       &m, &err), &err);
  CHECK(m == 1);
  kestrove_free(&plain);
  kestrove_free(&sealed);
  kestrove_free(&salt);
  kestrove_free(&hash);

  /* The handle's failures have reasons too. */
  CHECK_REASON(kestrove_unlocked_decrypt(handle, c->ciphertext.data, 10, &plain, &err), &err,
               &plain, KESTROVE_FAILED, "decryption error", KESTROVE_REASON_BAD_CIPHERTEXT);
  kestrove_unlocked_free(handle);
}

/* Every reason, from the step that failed. */
static void reasons(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer out = {NULL, 0};
  const kestrove_credentials r = record_of(c);
  uint8_t bad_ct[512];
  memcpy(bad_ct, c->ciphertext.data, c->ciphertext.size);
  bad_ct[c->ciphertext.size / 2] ^= 1;

  CHECK_REASON(kestrove_decrypt_with(TEXT("wrong"), &r, c->ciphertext.data, c->ciphertext.size,
                                     &out, &err), &err, &out, KESTROVE_FAILED,
               "decryption error", KESTROVE_REASON_WRONG_PASSWORD);
  CHECK_REASON(kestrove_decrypt_with(c->password.data, c->password.size, &r, bad_ct,
                                     c->ciphertext.size, &out, &err), &err, &out,
               KESTROVE_FAILED, "decryption error", KESTROVE_REASON_BAD_CIPHERTEXT);
  /* A wrapped key that is not the user's: 448 bytes, as a wrapped key is, that no one wrapped. */
  kestrove_credentials other_wrapped = r;
  other_wrapped.wrapped = VIEW(c->public_key);
  CHECK_REASON(kestrove_decrypt_with(c->password.data, c->password.size, &other_wrapped,
                                     c->ciphertext.data, c->ciphertext.size, &out, &err),
               &err, &out, KESTROVE_FAILED, "decryption error",
               KESTROVE_REASON_MISMATCHED_CREDENTIALS);
  kestrove_unlocked *handle = (kestrove_unlocked *)&err;
  CHECK_FAILS(kestrove_unlock_with(c->password.data, c->password.size, &other_wrapped, &handle,
                                   &err), &err, KESTROVE_FAILED, "decryption error");
  CHECK(kestrove_error_reason(&err) == KESTROVE_REASON_MISMATCHED_CREDENTIALS && !handle);
  /* A master public key that is not the one the wrapped key belongs to (shaped like one). */
  uint8_t not_master[384];
  memcpy(not_master, c->master_public.data, sizeof not_master);
  not_master[1] ^= 0x40;
  kestrove_credentials other_master = r;
  other_master.master_public = (kestrove_view){not_master, sizeof not_master};
  CHECK_REASON(kestrove_decrypt_with(c->password.data, c->password.size, &other_master,
                                     c->ciphertext.data, c->ciphertext.size, &out, &err),
               &err, &out, KESTROVE_FAILED, "decryption error",
               KESTROVE_REASON_MISMATCHED_CREDENTIALS);
  /* The unlock checks the unwrapped key against mPub itself, rather than failing later. */
  CHECK_FAILS(kestrove_unlock_with(c->password.data, c->password.size, &other_master, &handle,
                                   &err), &err, KESTROVE_FAILED, "decryption error");
  CHECK(kestrove_error_reason(&err) == KESTROVE_REASON_MISMATCHED_CREDENTIALS && !handle);
  kestrove_buffer wrapped_for = {NULL, 0};
  CHECK_REASON(kestrove_authorise_with(c->password.data, c->password.size, &other_master,
                                       c->public_key.data, c->public_key.size, &wrapped_for,
                                       &err),
               &err, &wrapped_for, KESTROVE_FAILED, "decryption error",
               KESTROVE_REASON_MISMATCHED_CREDENTIALS);

  static uint8_t big[449];
  kestrove_credentials too_large = r;
  too_large.public_key = (kestrove_view){big, sizeof big};
  CHECK_REASON(kestrove_decrypt_with(c->password.data, c->password.size, &too_large,
                                     c->ciphertext.data, c->ciphertext.size, &out, &err),
               &err, &out, KESTROVE_FAILED, "uPub is 449 bytes; a uPub is 448 bytes",
               KESTROVE_REASON_INVALID_INPUT);
  kestrove_buffer salt, hash;
  CHECK_REASON(kestrove_change_pass_with(TEXT("wrong"), TEXT("new"), &r, &out, &salt, &hash,
                                         &err),
               &err, &out, KESTROVE_FAILED, "incorrect password",
               KESTROVE_REASON_WRONG_PASSWORD);
  CHECK(salt.data == NULL && hash.data == NULL);
  CHECK_REASON(kestrove_encrypt(c->master_public.data, 2, TEXT("x"), &out, &err), &err, &out,
               KESTROVE_FAILED, "message too long for RSA key size",
               KESTROVE_REASON_INVALID_INPUT);

  /* Null record, null password, same buffer twice. */
  CHECK_REASON(kestrove_decrypt_with(TEXT("pw"), NULL, c->ciphertext.data, c->ciphertext.size,
                                     &out, &err), &err, &out, KESTROVE_INVALID_ARGUMENT,
               "invalid argument: NULL credentials", KESTROVE_REASON_INVALID_ARGUMENT);
  kestrove_credentials holed = r;
  holed.wrapped.data = NULL;
  CHECK_REASON(kestrove_authorise_with(TEXT("pw"), &holed, TEXT("k"), &out, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT,
               "invalid argument: NULL pointer for a value of nonzero size",
               KESTROVE_REASON_INVALID_ARGUMENT);
  CHECK_FAILS(kestrove_unlock_with(TEXT("pw"), NULL, &handle, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL credentials");
  CHECK(handle == NULL);
  CHECK_FAILS(kestrove_change_pass_with(TEXT("pw"), TEXT("new"), &r, &out, &out, NULL, &err),
              &err, KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output");
  CHECK(out.data == NULL);

  /* The cost limit refuses before any work; 0 is no limit. */
  const char *costly = "$2a$31$abcdefghijklmnopqrstuu5I4wSMOLq2BLwMp9fRDQ3N5S8Ti3OW.";
  int m = 7;
  CHECK_FAILS(kestrove_check_pass_limited(TEXT("pw"), costly, strlen(costly), 12, &m, &err),
              &err, KESTROVE_FAILED, "bcrypt: cost 31 above the limit 12");
  CHECK(kestrove_error_reason(&err) == KESTROVE_REASON_COST_TOO_HIGH && m == 0);
  CHECK_FAILS(kestrove_check_pass_limited(TEXT("pw"), "$2a$", 4, 12, &m, &err), &err,
              KESTROVE_FAILED, "bcrypt: hash too short");
  CHECK(kestrove_error_reason(&err) == KESTROVE_REASON_INVALID_INPUT);
  const char *cheap = "$2a$04$abcdefghijklmnopqrstuu5I4wSMOLq2BLwMp9fRDQ3N5S8Ti3OW.";
  CHECK_OK(kestrove_check_pass_limited(TEXT("pw"), cheap, strlen(cheap), 4, &m, &err), &err);
  CHECK(m == 0);

  /* Reason names, and what the reader makes of errors it did not fill. */
  static const struct {
    kestrove_reason reason;
    const char *name;
  } names[] = {{KESTROVE_REASON_NONE, "none"},
               {KESTROVE_REASON_INTERNAL_ERROR, "internal_error"},
               {KESTROVE_REASON_INVALID_INPUT, "invalid_input"},
               {KESTROVE_REASON_WRONG_PASSWORD, "wrong_password"},
               {KESTROVE_REASON_MISMATCHED_CREDENTIALS, "mismatched_credentials"},
               {KESTROVE_REASON_BAD_CIPHERTEXT, "bad_ciphertext"},
               {KESTROVE_REASON_COST_TOO_HIGH, "cost_too_high"},
               {KESTROVE_REASON_NO_MEMORY, "no_memory"},
               {KESTROVE_REASON_INVALID_ARGUMENT, "invalid_argument"},
               {KESTROVE_REASON_HANDLE_EXPIRED, "handle_expired"},
               {(kestrove_reason)99, "internal_error"}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    CHECK(strcmp(kestrove_reason_name(names[i].reason), names[i].name) == 0);
  }
  CHECK(kestrove_error_reason(NULL) == KESTROVE_REASON_NONE);
  kestrove_error foreign;
  memset(&foreign, 0, sizeof foreign);
  foreign.status = KESTROVE_NO_MEMORY;
  CHECK(kestrove_error_reason(&foreign) == KESTROVE_REASON_NO_MEMORY);
}

/* base64url: the command line's decoder, its texts, and round trips. */
static void base64url(void) {
  kestrove_error err;
  kestrove_buffer out = {NULL, 0}, back;
  static const uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x3e, 0x3f};
  CHECK_OK(kestrove_base64url_encode(bytes, sizeof bytes, &out, &err), &err);
  CHECK(strcmp((const char *)out.data, "-_8APj8") == 0 && out.size == 7);
  CHECK_OK(kestrove_base64url_decode("-_8A\nPj8", 8, &back, &err), &err);
  CHECK(buffer_equals(&back, bytes, sizeof bytes));
  kestrove_free(&back);
  kestrove_free(&out);
  CHECK_OK(kestrove_base64url_encode(NULL, 0, &out, &err), &err);
  CHECK(out.size == 0 && out.data != NULL && out.data[0] == '\0');
  kestrove_free(&out);
  /* Standard base64 (or padding) is refused with the command line's text and a note on the
   * alphabet, so that a value pasted from elsewhere says what is wrong with it. */
#define NOTE(where)                                                                        \
  " (values are base64url without padding: '-' and '_' for '+' and '/', no '='; first " where \
  ")"
  static const struct {
    const char *text;
    const char *message;
  } bad[] = {{"AB=", "illegal base64 data at input byte 2" NOTE("'=' at byte 2")},
             {"A", "illegal base64 data at input byte 0"},
             {"AAAA+", "illegal base64 data at input byte 4" NOTE("'+' at byte 4")},
             /* The decoder's offset and the note's may differ: the note names the first
              * character of standard base64, wherever the decoder stopped. */
             {"A*A/", "illegal base64 data at input byte 1" NOTE("'/' at byte 3")},
             {"AA/A", "illegal base64 data at input byte 2" NOTE("'/' at byte 2")}};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    CHECK_REASON(kestrove_base64url_decode(bad[i].text, strlen(bad[i].text), &out, &err), &err,
                 &out, KESTROVE_FAILED, bad[i].message, KESTROVE_REASON_INVALID_INPUT);
  }
#undef NOTE
  CHECK_REASON(kestrove_base64url_decode(NULL, 3, &out, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT,
               "invalid argument: NULL pointer for a value of nonzero size",
               KESTROVE_REASON_INVALID_ARGUMENT);
}

/* Runs misuse() in a child: it must die by a signal, saying on standard error that kestrove
 * stopped it (or, under AddressSanitizer, that sanitizer's report of the same misuse). */
static void expect_abort(const char *what, void (*misuse)(void)) {
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    CHECK(!"pipe");
    return;
  }
  fflush(NULL);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    misuse();
    _exit(0);
  }
  close(pipefd[1]);
  char text[8192];
  size_t n = 0;
  ssize_t got;
  while (n < sizeof text - 1 && (got = read(pipefd[0], text + n, sizeof text - 1 - n)) > 0) {
    n += (size_t)got;
  }
  text[n] = '\0';
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const int died = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  if (!died || (strstr(text, "kestrove: kestrove_free") == NULL &&
                strstr(text, "AddressSanitizer") == NULL)) {
    fprintf(stderr, "%s: the child was not stopped as expected (status %d): %s\n", what, status,
            text);
    support_failures++;
  }
}

static void double_release(void) {
  kestrove_buffer a, copy;
  kestrove_error err;
  if (kestrove_base64url_encode((const uint8_t *)"abc", 3, &a, &err) != KESTROVE_OK) return;
  copy = a;
  kestrove_free(&a);
  kestrove_free(&copy);
}

/* A stale copy released after the buffer was released and its memory handed out again: malloc
 * gives the same block back at once, and the new buffer has the stale copy's size. */
static void stale_release_after_reuse(void) {
  kestrove_buffer a, copy, again[4];
  kestrove_error err;
  if (kestrove_base64url_encode((const uint8_t *)"abc", 3, &a, &err) != KESTROVE_OK) return;
  copy = a;
  kestrove_free(&a);
  /* 4095 more buffers made and released the way most callers do, each before the next (malloc
   * would hand the same block back every time), then four held: the library gives none of them
   * the stale copy's address, so its release is still caught after 4095 other releases. */
  for (int i = 0; i < 4095; i++) {
    kestrove_buffer b;
    if (kestrove_base64url_encode((const uint8_t *)"xyz", 3, &b, &err) != KESTROVE_OK) return;
    if (b.data == copy.data) _exit(3);
    kestrove_free(&b);
  }
  for (int i = 0; i < 4; i++) {
    if (kestrove_base64url_encode((const uint8_t *)"xyz", 3, &again[i], &err) != KESTROVE_OK) return;
    if (again[i].data == copy.data) _exit(3);
  }
  kestrove_free(&copy);
}

/* The same for a buffer large enough that malloc maps it on its own (its 4 MiB of text are
 * more than the library keeps from malloc, so its memory goes back at once), with malloc's
 * threshold for that fixed so that it keeps mapping such buffers: the next mapping lands where
 * the last one was, and the library must place the new buffer's data elsewhere in it. */
static void stale_large_release_after_reuse(void) {
  enum { kSize = 3 << 20 };
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  uint8_t *data = calloc(kSize, 1);
  kestrove_buffer a, copy, again[4];
  kestrove_error err;
  if (data == NULL) return;
  if (kestrove_base64url_encode(data, kSize, &a, &err) != KESTROVE_OK) return;
  copy = a;
  kestrove_free(&a);
  for (int i = 0; i < 4; i++) {
    if (kestrove_base64url_encode(data, kSize, &again[i], &err) != KESTROVE_OK) return;
    if (again[i].data == copy.data) _exit(3);
  }
  kestrove_free(&copy);
}

/* Keeping released addresses out of use must never make an allocation fail: a caller that
 * releases each result before the next call (malloc would give back the same block every time),
 * one that holds several, and large buffers, many more times than the addresses remembered. */
static void many_releases(void) {
  static const struct {
    size_t size, held, rounds;
  } patterns[] = {{3, 1, 20000}, {336, 1, 12000}, {48, 7, 3000}, {3 << 18, 1, 300},
                  {40000, 3, 2000}};
  static uint8_t zeros[3 << 18];
  kestrove_buffer out[8];
  kestrove_error err;
  for (size_t p = 0; p < sizeof patterns / sizeof patterns[0]; p++) {
    size_t failed = 0;
    for (size_t r = 0; r < patterns[p].rounds; r++) {
      for (size_t i = 0; i < patterns[p].held; i++) {
        if (kestrove_base64url_encode(zeros, patterns[p].size, &out[i], &err) != KESTROVE_OK) {
          failed++;
          out[i].data = NULL;
        }
      }
      for (size_t i = 0; i < patterns[p].held; i++) kestrove_free(&out[i]);
    }
    if (failed != 0) {
      fprintf(stderr, "%zu of %zu encodings of %zu bytes failed (%s)\n", failed,
              patterns[p].rounds * patterns[p].held, patterns[p].size, err.message);
    }
    CHECK(failed == 0);
  }
}

static void foreign_release(void) {
  static uint8_t storage[64];
  kestrove_buffer b = {storage + 32, 8};
  kestrove_free(&b);
}

static void resized_release(void) {
  kestrove_buffer a;
  kestrove_error err;
  if (kestrove_base64url_encode((const uint8_t *)"abc", 3, &a, &err) != KESTROVE_OK) return;
  a.size = 2;
  kestrove_free(&a);
}

int main(void) {
  fixture_credentials c;
  if (!read_credentials(&c)) return 1;
  records(&c);
  reasons(&c);
  base64url();
  many_releases();
  expect_abort("double release", double_release);
  expect_abort("stale release after reuse", stale_release_after_reuse);
  expect_abort("stale release of a large buffer after reuse", stale_large_release_after_reuse);
  expect_abort("foreign release", foreign_release);
  expect_abort("resized release", resized_release);
  if (support_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", (int)support_failures);
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
/* kestrove.h from C: a whole cycle of the seven operations, the errors with their texts, the
 * argument checks and buffer ownership, and credentials made by an independent implementation. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "capi_support.h"
#include "kestrove.h"

#define TEXT(s) (const uint8_t *)(s), strlen(s)
#define BUF(b) (b).data, (b).size

typedef struct {
  kestrove_buffer sealed, public_key, salt, hash;
} user;

static void free_user(user *u) {
  kestrove_free(&u->sealed);
  kestrove_free(&u->public_key);
  kestrove_free(&u->salt);
  kestrove_free(&u->hash);
}

static int matches(const char *password, const kestrove_buffer *hash) {
  kestrove_error err;
  int m = -1;
  CHECK_OK(kestrove_check_pass(TEXT(password), (const char *)hash->data, hash->size, &m, &err),
           &err);
  return m;
}

/* newUser, setup, encrypt, decrypt, checkPass, authorise, changePass, each result fed to the
 * next as a caller would store and pass it back. */
static void whole_cycle(void) {
  kestrove_error err;
  user a, b;
  CHECK_OK(kestrove_new_user(TEXT("alice secret"), &a.sealed, &a.public_key, &a.salt, &a.hash,
                             &err), &err);
  CHECK(err.status == KESTROVE_OK && err.message[0] == '\0');
  CHECK(a.public_key.size == KESTROVE_USER_PUBLIC_SIZE);
  CHECK(a.salt.size == KESTROVE_SALT_SIZE);
  CHECK(a.hash.size == KESTROVE_HASH_SIZE && strlen((const char *)a.hash.data) == a.hash.size);
  CHECK(matches("alice secret", &a.hash) == 1);
  CHECK(matches("alice secreT", &a.hash) == 0);

  kestrove_buffer a_wrapped, master_public;
  CHECK_OK(kestrove_setup(BUF(a.public_key), &a_wrapped, &master_public, &err), &err);
  CHECK(master_public.size == KESTROVE_MASTER_PUBLIC_SIZE);

  /* Binary data, NUL bytes and all, comes back as it went in. */
  static const uint8_t data[] = {'k', 0, 'e', '\n', 0xff, 0};
  kestrove_buffer ct, plain;
  CHECK_OK(kestrove_encrypt(BUF(master_public), data, sizeof data, &ct, &err), &err);
  CHECK(ct.size == KESTROVE_CIPHERTEXT_SIZE);
  CHECK_OK(kestrove_decrypt(TEXT("alice secret"), BUF(a.salt), BUF(a.sealed), BUF(a.public_key),
                            BUF(a_wrapped), BUF(master_public), BUF(ct), &plain, &err), &err);
  CHECK(buffer_equals(&plain, data, sizeof data));
  kestrove_free(&plain);

  /* A wrong password: the command line's text, and no output. */
  plain.data = (uint8_t *)&err; /* stale contents the call must overwrite, not release */
  CHECK_FAILS(kestrove_decrypt(TEXT("alice secreT"), BUF(a.salt), BUF(a.sealed),
                               BUF(a.public_key), BUF(a_wrapped), BUF(master_public), BUF(ct),
                               &plain, &err),
              &err, KESTROVE_FAILED, "decryption error");
  CHECK(plain.data == NULL && plain.size == 0);

  /* B, authorised by A, decrypts with their own copy of the master key. */
  CHECK_OK(kestrove_new_user(TEXT("bob secret"), &b.sealed, &b.public_key, &b.salt, &b.hash,
                             &err), &err);
  kestrove_buffer b_wrapped;
  CHECK_OK(kestrove_authorise(TEXT("alice secret"), BUF(a.salt), BUF(a.sealed),
                              BUF(a.public_key), BUF(a_wrapped), BUF(master_public),
                              BUF(b.public_key), &b_wrapped, &err), &err);
  CHECK_OK(kestrove_decrypt(TEXT("bob secret"), BUF(b.salt), BUF(b.sealed), BUF(b.public_key),
                            BUF(b_wrapped), BUF(master_public), BUF(ct), &plain, &err), &err);
  CHECK(buffer_equals(&plain, data, sizeof data));
  kestrove_free(&plain);

  /* Unlocked once, A's copy decrypts as kestrove_decrypt does and authorises a user who can
   * then decrypt too. */
  kestrove_unlocked *handle = NULL;
  CHECK_OK(kestrove_unlock(TEXT("alice secret"), BUF(a.salt), BUF(a.sealed), BUF(a.public_key),
                           BUF(a_wrapped), BUF(master_public), &handle, &err), &err);
  for (int i = 0; i < 2; i++) {
    CHECK_OK(kestrove_unlocked_decrypt(handle, BUF(ct), &plain, &err), &err);
    CHECK(buffer_equals(&plain, data, sizeof data));
    kestrove_free(&plain);
  }
  kestrove_buffer b_wrapped2;
  CHECK_OK(kestrove_unlocked_authorise(handle, BUF(b.public_key), &b_wrapped2, &err), &err);
  CHECK(!buffer_equals(&b_wrapped2, BUF(b_wrapped))); /* a new encryption each time */
  CHECK_OK(kestrove_decrypt(TEXT("bob secret"), BUF(b.salt), BUF(b.sealed), BUF(b.public_key),
                            BUF(b_wrapped2), BUF(master_public), BUF(ct), &plain, &err), &err);
  CHECK(buffer_equals(&plain, data, sizeof data));
  kestrove_free(&plain);
  kestrove_free(&b_wrapped2);
  kestrove_unlocked_free(handle);

  /* A changes password: the new seal opens with the new password only, and A's copy of the
   * master key stays valid. */
  kestrove_buffer salt2, sealed2, hash2;
  CHECK_FAILS(kestrove_change_pass(TEXT("alice secreT"), TEXT("alice new"), BUF(a.salt),
                                   BUF(a.sealed), BUF(a.public_key), &salt2, &sealed2, &hash2,
                                   &err),
              &err, KESTROVE_FAILED, "incorrect password");
  CHECK(salt2.data == NULL && sealed2.data == NULL && hash2.data == NULL);
  CHECK_OK(kestrove_change_pass(TEXT("alice secret"), TEXT("alice new"), BUF(a.salt),
                                BUF(a.sealed), BUF(a.public_key), &salt2, &sealed2, &hash2, &err),
           &err);
  CHECK(salt2.size == KESTROVE_SALT_SIZE && !buffer_equals(&salt2, BUF(a.salt)));
  CHECK(matches("alice new", &hash2) == 1 && matches("alice secret", &hash2) == 0);
  CHECK_OK(kestrove_decrypt(TEXT("alice new"), BUF(salt2), BUF(sealed2), BUF(a.public_key),
                            BUF(a_wrapped), BUF(master_public), BUF(ct), &plain, &err), &err);
  CHECK(buffer_equals(&plain, data, sizeof data));
  kestrove_free(&plain);
  CHECK_FAILS(kestrove_decrypt(TEXT("alice secret"), BUF(salt2), BUF(sealed2),
                               BUF(a.public_key), BUF(a_wrapped), BUF(master_public), BUF(ct),
                               &plain, &err),
              &err, KESTROVE_FAILED, "decryption error");

  kestrove_free(&salt2);
  kestrove_free(&sealed2);
  kestrove_free(&hash2);
  kestrove_free(&b_wrapped);
  kestrove_free(&ct);
  kestrove_free(&a_wrapped);
  kestrove_free(&master_public);
  free_user(&a);
  free_user(&b);
}

/* Values made by an independent implementation decrypt to what it encrypted. */
static void independent_values(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer plain;
  CHECK_OK(kestrove_decrypt(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                            BUF(c->wrapped), BUF(c->master_public), BUF(c->ciphertext), &plain,
                            &err), &err);
  CHECK(buffer_equals(&plain, BUF(c->plaintext)));
  kestrove_free(&plain);

  kestrove_unlocked *handle = NULL;
  CHECK_OK(kestrove_unlock(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                           BUF(c->wrapped), BUF(c->master_public), &handle, &err), &err);
  CHECK_OK(kestrove_unlocked_decrypt(handle, BUF(c->ciphertext), &plain, &err), &err);
  CHECK(buffer_equals(&plain, BUF(c->plaintext)));
  kestrove_free(&plain);
  kestrove_unlocked_free(handle);
}

/* The unlocked handle's failures: those of kestrove_decrypt and kestrove_authorise, with the
 * same texts; a failed unlock gives no handle. */
static void unlocked_errors(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer out;
  kestrove_unlocked *handle = (kestrove_unlocked *)&err; /* must be overwritten */
  CHECK_FAILS(kestrove_unlock(TEXT("wrong"), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                              BUF(c->wrapped), BUF(c->master_public), &handle, &err),
              &err, KESTROVE_FAILED, "decryption error");
  CHECK(handle == NULL);
  uint8_t big[449];
  memset(big, 0x5a, sizeof big);
  CHECK_FAILS(kestrove_unlock(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                              BUF(c->wrapped), big, sizeof big, &handle, &err),
              &err, KESTROVE_FAILED, "Public key too large: 449");
  CHECK(handle == NULL);

  CHECK_OK(kestrove_unlock(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                           BUF(c->wrapped), BUF(c->master_public), &handle, &err), &err);
  CHECK_FAILS(kestrove_unlocked_decrypt(handle, big, KESTROVE_CIPHERTEXT_SIZE, &out, &err), &err,
              KESTROVE_FAILED, "decryption error");
  CHECK(out.data == NULL);
  CHECK_FAILS(kestrove_unlocked_decrypt(handle, big, 3, &out, &err), &err, KESTROVE_FAILED,
              "decryption error");
  CHECK_FAILS(kestrove_unlocked_authorise(handle, big, sizeof big, &out, &err), &err,
              KESTROVE_FAILED, "Public key too large: 449");
  /* A 1024-bit key is too short to wrap the master key. */
  CHECK_FAILS(kestrove_unlocked_authorise(handle, big, 128, &out, &err), &err, KESTROVE_FAILED,
              "message too long for RSA key size");
  CHECK(out.data == NULL);
  /* The same failures through the one-shot operations give the same texts. */
  CHECK_FAILS(kestrove_authorise(BUF(c->password), BUF(c->salt), BUF(c->sealed),
                                 BUF(c->public_key), BUF(c->wrapped), BUF(c->master_public), big,
                                 128, &out, &err),
              &err, KESTROVE_FAILED, "message too long for RSA key size");
  CHECK_FAILS(kestrove_unlocked_decrypt(NULL, BUF(c->ciphertext), &out, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL handle");
  CHECK_FAILS(kestrove_unlocked_authorise(NULL, BUF(c->public_key), &out, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL handle");
  CHECK_FAILS(kestrove_unlocked_decrypt(handle, NULL, 1, &out, &err), &err,
              KESTROVE_INVALID_ARGUMENT,
              "invalid argument: NULL pointer for a value of nonzero size");
  CHECK_FAILS(kestrove_unlock(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                              BUF(c->wrapped), BUF(c->master_public), NULL, &err),
              &err, KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output");
  kestrove_unlocked_free(handle);
  kestrove_unlocked_free(NULL);
}

/* Failures of the operations: the command line's texts, and every output left empty. */
static void operation_errors(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer out, out2;
  uint8_t big[449];
  memset(big, 0x5a, sizeof big);
  CHECK_FAILS(kestrove_encrypt(big, sizeof big, TEXT("x"), &out, &err), &err, KESTROVE_FAILED,
              "Public key too large: 449");
  CHECK(out.data == NULL && out.size == 0);
  CHECK_FAILS(kestrove_setup(big, sizeof big, &out, &out2, &err), &err, KESTROVE_FAILED,
              "Public key too large: 449");
  CHECK(out.data == NULL && out2.data == NULL);
  CHECK_FAILS(kestrove_encrypt(BUF(c->master_public), big, KESTROVE_MAX_DATA_SIZE + 1, &out, &err),
              &err, KESTROVE_FAILED, "message too long for RSA key size");
  CHECK_OK(kestrove_encrypt(BUF(c->master_public), big, KESTROVE_MAX_DATA_SIZE, &out, &err), &err);
  kestrove_free(&out);
  CHECK_FAILS(kestrove_decrypt(BUF(c->password), BUF(c->salt), big, 3, BUF(c->public_key),
                               BUF(c->wrapped), BUF(c->master_public), BUF(c->ciphertext), &out,
                               &err),
              &err, KESTROVE_FAILED, "Sealed private key too short");
  /* A ciphertext that is not one. */
  CHECK_FAILS(kestrove_decrypt(BUF(c->password), BUF(c->salt), BUF(c->sealed),
                               BUF(c->public_key), BUF(c->wrapped), BUF(c->master_public), big,
                               KESTROVE_CIPHERTEXT_SIZE, &out, &err),
              &err, KESTROVE_FAILED, "decryption error");
  int m = 7;
  CHECK_FAILS(kestrove_check_pass(TEXT("pw"), "$2a$04$short", 12, &m, &err), &err,
              KESTROVE_FAILED, "bcrypt: hash too short");
  CHECK(m == 0);
}

/* NULL where a value or an output is needed is refused before anything runs; NULL with size 0
 * is the empty value; error may be NULL; kestrove_free takes NULL and empty buffers. */
static void arguments_and_ownership(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer out = {NULL, 0}, out2;
  CHECK_FAILS(kestrove_encrypt(NULL, 384, TEXT("x"), &out, &err), &err,
              KESTROVE_INVALID_ARGUMENT,
              "invalid argument: NULL pointer for a value of nonzero size");
  CHECK_FAILS(kestrove_encrypt(BUF(c->master_public), TEXT("x"), NULL, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output");
  /* One output missing: every other output still reads empty afterwards, so releasing them
   * all stays safe (their old contents are the caller's, and are not released). */
  out2.data = (uint8_t *)&err;
  out2.size = 5;
  CHECK_FAILS(kestrove_setup(BUF(c->public_key), &out2, NULL, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output");
  CHECK(out2.data == NULL && out2.size == 0);
  out2.data = (uint8_t *)&err;
  out2.size = 5;
  CHECK_FAILS(kestrove_setup(BUF(c->public_key), NULL, &out2, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output");
  CHECK(out2.data == NULL && out2.size == 0);
  /* The same buffer for two outputs would leak the first result and free nothing right. */
  CHECK_FAILS(kestrove_setup(BUF(c->public_key), &out2, &out2, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: one buffer given for two outputs");
  CHECK(out2.data == NULL && out2.size == 0);
  CHECK_FAILS(kestrove_check_pass(TEXT("pw"), NULL, 60, &(int){0}, &err), &err,
              KESTROVE_INVALID_ARGUMENT,
              "invalid argument: NULL pointer for a value of nonzero size");
  CHECK_FAILS(kestrove_check_pass(TEXT("pw"), "x", 1, NULL, &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output");
  CHECK(kestrove_encrypt(NULL, 384, TEXT("x"), &out, NULL) == KESTROVE_INVALID_ARGUMENT);

  /* Empty data, given as NULL, encrypts and decrypts to empty data. */
  CHECK_OK(kestrove_encrypt(BUF(c->master_public), NULL, 0, &out, &err), &err);
  kestrove_buffer plain;
  CHECK_OK(kestrove_decrypt(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                            BUF(c->wrapped), BUF(c->master_public), BUF(out), &plain, &err),
           &err);
  CHECK(plain.size == 0 && plain.data != NULL && plain.data[0] == 0);
  kestrove_free(&plain);
  kestrove_free(&plain);
  CHECK(plain.data == NULL && plain.size == 0);
  kestrove_free(&out);
  kestrove_free(NULL);

  CHECK(strcmp(kestrove_version(), KESTROVE_EXPECTED_VERSION) == 0);
}

int main(void) {
  fixture_credentials c;
  if (!read_credentials(&c)) return 1;
  whole_cycle();
  independent_values(&c);
  operation_errors(&c);
  unlocked_errors(&c);
  arguments_and_ownership(&c);
  if (support_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", support_failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
/* The stored values checked by shape before any cryptography (the record forms and the
 * functions of 0.4), results as records, and what the library runs on: from C, against
 * credentials made by an independent implementation. */
#include <stdio.h>
#include <string.h>

#include "capi_support.h"
#include "kestrove.h"

// Passes a C string as a pointer and its strlen length, without the terminator.
#define TEXT(s) (const uint8_t *)(s), strlen(s)
#define BUF(b) (b).data, (b).size
// A brace initialiser for a kestrove_view taken from a fixture value or a buffer.
#define VIEW(b) {(b).data, (b).size}

/* A call that must fail with reason invalid_input and exactly this message. */
#define CHECK_SHAPE(call, err, want_message)                                                \
  do {                                                                                      \
    kestrove_status shape_status = (call);                                                  \
    if (shape_status != KESTROVE_FAILED ||                                                  \
        kestrove_error_reason(err) != KESTROVE_REASON_INVALID_INPUT ||                      \
        strcmp((err)->message, (want_message)) != 0) {                                      \
      fprintf(stderr, "%s:%d: %s gave status %d reason %s \"%s\", expected \"%s\"\n",       \
              __FILE__, __LINE__, #call, (int)shape_status,                                 \
              kestrove_reason_name(kestrove_error_reason(err)), (err)->message,             \
              (want_message));                                                              \
      support_failures++;                                                                   \
    }                                                                                       \
  } while (0)

/* The mistakes a caller makes with stored values, each refused by name before anything runs. */
static void mistakes(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer out = {NULL, 0};
  kestrove_unlocked *handle = NULL;
  static const uint8_t short_salt[8] = {1};
  // 512 bytes hold the 448-byte key. Clearing the low bit of its last byte makes the modulus even
  // while keeping its size: 448 × 8 = 3584 bits.
  uint8_t even_pub[512];
  memcpy(even_pub, c->public_key.data, c->public_key.size);
  even_pub[c->public_key.size - 1] &= 0xfe;
  // The fixture's five stored values, in the order of the credentials record.
  const kestrove_view good[5] = {VIEW(c->salt), VIEW(c->sealed), VIEW(c->public_key),
                                 VIEW(c->wrapped), VIEW(c->master_public)};
  const kestrove_view none = {NULL, 0};
  // Each case puts into one slot of a good record either another slot's value or an empty view.
  // Every record function must then refuse it with the same message.
  static const struct {
    int slot;            /* the record's value replaced: salt, sealed, public_key, wrapped, mPub */
    int from;            /* by the record's value of this slot, or -1: `other` below */
    const char *message; /* what every record function says */
  } cases[] = {
      {0, -1, "uSalt is 0 bytes; a uSalt is 16 bytes"},
      {0, 1, NULL}, /* uSalt and uPri swapped: filled in below, by uPri's size */
      {1, 0, "uPri is 16 bytes, the size of a uSalt"},
      {2, 4, "uPub is 384 bytes, the size of an mPub"},
      {4, 2, "mPub is 448 bytes, the size of a uPub"},
      {4, -1, "mPub is 0 bytes; an mPub is 384 bytes"},
      {3, 4, "umPri is 384 bytes, the size of an mPub"},
  };
  // Built at run time because the message states uPri's size, which comes from the fixture.
  char swapped[128];
  snprintf(swapped, sizeof swapped, "uSalt is %zu bytes; a uSalt is 16 bytes", c->sealed.size);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    kestrove_view v[5];
    memcpy(v, good, sizeof v);
    v[cases[i].slot] = cases[i].from >= 0 ? good[cases[i].from] : none;
    const kestrove_credentials cred = {v[0], v[1], v[2], v[3], v[4]};
    const char *message = cases[i].message != NULL ? cases[i].message : swapped;
    CHECK_SHAPE(kestrove_decrypt_with(BUF(c->password), &cred, BUF(c->ciphertext), &out, &err),
                &err, message);
    // A refused call leaves the output empty, and a refused unlock leaves the handle NULL.
    CHECK(out.data == NULL && out.size == 0);
    CHECK_SHAPE(kestrove_authorise_with(BUF(c->password), &cred, BUF(c->public_key), &out, &err),
                &err, message);
    CHECK_SHAPE(kestrove_unlock_with(BUF(c->password), &cred, &handle, &err), &err, message);
    CHECK(handle == NULL);
  }
  const kestrove_credentials cred = {good[0], good[1], good[2], good[3], good[4]};
  kestrove_change_pass_result changed;
  // Only salt, sealed value and public key are given; the password change works without the
  // wrapped value and mPub, as the cycle below shows.
  const kestrove_credentials short_user = {{short_salt, sizeof short_salt}, good[1], good[2], none,
                                           none};
  CHECK_SHAPE(kestrove_change_pass_ex(BUF(c->password), TEXT("new"), &short_user, &changed, &err),
              &err, "uSalt is 8 bytes; a uSalt is 16 bytes");
  // On failure every buffer of the result record is left NULL.
  CHECK(changed.sealed.data == NULL && changed.salt.data == NULL && changed.hash.data == NULL);
  const kestrove_credentials even_user = {good[0], good[1], {even_pub, c->public_key.size}, none,
                                          none};
  CHECK_SHAPE(kestrove_change_pass_ex(BUF(c->password), TEXT("new"), &even_user, &changed, &err),
              &err, "uPub is not a 3584-bit odd modulus");
  // An mPub given as the new user's key is refused because of its size.
  CHECK_SHAPE(kestrove_authorise_with(BUF(c->password), &cred, BUF(c->master_public), &out, &err),
              &err, "nPub is 384 bytes, the size of an mPub");
  /* Encrypting under a uPub would make a ciphertext no one can open. */
  CHECK_SHAPE(kestrove_encrypt_ex(BUF(c->public_key), TEXT("data"), &out, &err), &err,
              "mPub is 448 bytes, the size of a uPub");
  kestrove_setup_result setup;
  // An mPub given as the user's key for setup is refused by size, and the setup record stays
  // empty.
  CHECK_SHAPE(kestrove_setup_ex(BUF(c->master_public), &setup, &err), &err,
              "uPub is 384 bytes, the size of an mPub");
  CHECK(setup.wrapped.data == NULL && setup.master_public.data == NULL);

  /* The 0.2 functions take values of any size, as the command line does: no shape message. */
  CHECK(kestrove_decrypt(BUF(c->password), NULL, 0, BUF(c->sealed), BUF(c->public_key),
                         BUF(c->wrapped), BUF(c->master_public), BUF(c->ciphertext), &out,
                         &err) == KESTROVE_FAILED);
  CHECK(strstr(err.message, "uSalt") == NULL);
  CHECK_OK(kestrove_encrypt(BUF(c->public_key), TEXT("data"), &out, &err), &err);
  // Encrypting under the uPub succeeds here and gives 448 bytes, the size of that key.
  CHECK(out.size == 448);
  kestrove_free(&out);
}

/* kestrove_check_value: each name, a value of its shape and one of another. */
static void check_value(const fixture_credentials *c) {
  kestrove_error err;
  static const char hash2a[] = "$2a$10$abcdefghijklmnopqrstuu5Ve0.2U1CQnWfrP3rmi9YDiBi0GvYQG";
  static const char hash2b[] = "$2b$10$abcdefghijklmnopqrstuu5Ve0.2U1CQnWfrP3rmi9YDiBi0GvYQG";
  static const struct {
    const char *name;
    int ok;
    const char *message;
  } names[] = {{"mPub", 1, ""}, {"uPub", 1, ""}, {"nPub", 1, ""}, {"umPri", 1, ""},
               {"uSalt", 1, ""}, {"uPri", 1, ""}};
  // Follows the names table one for one; nPub is checked against the user's public key, which has
  // its shape.
  const fixture_value *values[] = {&c->master_public, &c->public_key, &c->public_key,
                                   &c->wrapped,       &c->salt,       &c->sealed};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    CHECK_OK(kestrove_check_value(names[i].name, BUF(*values[i]), &err), &err);
  }
  // Of two hashes that differ only in their prefix, the 2a form is accepted and the 2b form is
  // refused.
  CHECK_OK(kestrove_check_value("pHash", TEXT(hash2a), &err), &err);
  CHECK_SHAPE(kestrove_check_value("pHash", TEXT(hash2b), &err), &err,
              "pHash is not a bcrypt hash of the 2a form");
  CHECK_SHAPE(kestrove_check_value("uSalt", BUF(c->public_key), &err), &err,
              "uSalt is 448 bytes, the size of a uPub");
  CHECK_SHAPE(kestrove_check_value("uPri", BUF(c->salt), &err), &err,
              "uPri is 16 bytes, the size of a uSalt");
  // The lookup is case-sensitive: "mpub" names no stored value and is an invalid argument, not a
  // shape failure.
  CHECK_FAILS(kestrove_check_value("mpub", BUF(c->master_public), &err), &err,
              KESTROVE_INVALID_ARGUMENT, "invalid argument: no stored value is named mpub");
}

/* A whole cycle through the 0.4 functions: results as records, released by one call each. */
static void records_cycle(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_new_user_result user;
  CHECK_OK(kestrove_new_user_ex(TEXT("pw"), &user, &err), &err);
  // A new user's public key is 448 bytes, the salt 16 and the bcrypt hash 60.
  CHECK(user.public_key.size == 448 && user.salt.size == 16 && user.hash.size == 60);
  CHECK_OK(kestrove_check_value("uPri", BUF(user.sealed), &err), &err);
  kestrove_change_pass_result changed;
  const kestrove_credentials mine = {VIEW(user.salt), VIEW(user.sealed), VIEW(user.public_key),
                                     {NULL, 0}, {NULL, 0}};
  CHECK_OK(kestrove_change_pass_ex(TEXT("pw"), TEXT("new"), &mine, &changed, &err), &err);
  CHECK(changed.salt.size == 16 && changed.hash.size == 60);
  kestrove_setup_result setup;
  // Setup for that user gives a 384-byte mPub and a 448-byte wrapped value.
  CHECK_OK(kestrove_setup_ex(BUF(user.public_key), &setup, &err), &err);
  CHECK(setup.master_public.size == 384 && setup.wrapped.size == 448);
  kestrove_buffer ct, plain;
  CHECK_OK(kestrove_encrypt_ex(BUF(setup.master_public), TEXT("cycle"), &ct, &err), &err);
  // Takes the salt and sealed value from the password change, which doesn't return a public key,
  // so the user's original public key stays.
  const kestrove_credentials now = {VIEW(changed.salt), VIEW(changed.sealed),
                                    VIEW(user.public_key), VIEW(setup.wrapped),
                                    VIEW(setup.master_public)};
  CHECK_OK(kestrove_decrypt_with(TEXT("new"), &now, BUF(ct), &plain, &err), &err);
  CHECK(buffer_equals(&plain, "cycle", 5));
  kestrove_free(&plain);
  kestrove_free(&ct);
  kestrove_new_user_result_free(&user);
  kestrove_change_pass_result_free(&changed);
  kestrove_setup_result_free(&setup);
  // Each result's free call releases its whole record and empties its buffers, which the checks
  // read afterwards.
  CHECK(user.sealed.data == NULL && user.hash.size == 0 && changed.salt.data == NULL &&
        setup.master_public.data == NULL);
  // Freeing a NULL result is accepted.
  kestrove_new_user_result_free(NULL);
  CHECK_FAILS(kestrove_new_user_ex(TEXT("pw"), NULL, &err), &err, KESTROVE_INVALID_ARGUMENT,
              "invalid argument: NULL pointer for an output");
  (void)c;
}

static void runtime(void) {
  /* The copy built into the library, not a libcrypto.so of the process. */
  CHECK(strncmp(kestrove_libcrypto(), "built into ", 11) == 0 &&
        strstr(kestrove_libcrypto(), "libkestrove.so") != NULL);
  // Only the first 10 characters are checked, fixing the major version and nothing below it.
  CHECK(strncmp(kestrove_libcrypto_version(), "OpenSSL 3.", 10) == 0);
}

int main(void) {
  // Local here and passed to each test by pointer.
  fixture_credentials c;
  if (!read_credentials(&c)) return 1;
  mistakes(&c);
  check_value(&c);
  records_cycle(&c);
  runtime();
  if (support_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", (int)support_failures);
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
/* kestrove.h's rotation and limits: kestrove_unlocked_rewrap and kestrove_unlocked_rotate carry
 * data to a new master key that the caller's credentials open; kestrove_unlock_limited's
 * handles count their uses, report what is left, and fail with handle_expired once wiped. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "capi_support.h"
#include "kestrove.h"

// Expands a fixture value or buffer into its data pointer and size, as two arguments, to fill the
// pointer-and-length pairs that the kestrove functions take.
#define BUF(b) (b).data, (b).size


// Filled once by main through read_credentials before any test runs. Every test reads it and none
// writes to it, so each test starts from the same stored values.
static fixture_credentials c;

// Builds a credentials record from the fixture's salt, sealed value and public key, with the
// wrapped value and mPub given by the caller, so the rotation test can put in the values that
// rotation returned. The initialiser's order must follow the members of kestrove_credentials. The
// views point into the caller's storage, so those values must outlive the record.
static kestrove_credentials record(const fixture_value *wrapped,
                                   const fixture_value *master_public) {
  kestrove_credentials r = {{BUF(c.salt)}, {BUF(c.sealed)}, {BUF(c.public_key)},
                            {wrapped->data, wrapped->size},
                            {master_public->data, master_public->size}};
  return r;
}

// Unlocks with the fixture password and the original wrapped value and mPub, under limits of uses,
// idle seconds and age seconds. A zero for idle or age reports KESTROVE_NO_TIME_LIMIT, as the
// limits test shows for unlock_limited(2, 0, 600).
static kestrove_unlocked *unlock_limited(uint64_t uses, uint32_t idle, uint32_t age) {
  kestrove_error err;
  kestrove_unlocked *h = NULL;
  const kestrove_credentials r = record(&c.wrapped, &c.master_public);
  const kestrove_limits limits = {uses, idle, age};
  CHECK_OK(kestrove_unlock_limited(BUF(c.password), &r, &limits, &h, &err), &err);
  return h;
}

/* Rotate, rewrap an item to the new master key, and open it three ways. */
static void rotation(void) {
  kestrove_error err;
  // Four uses, an hour of idle time and no age limit; the status checks below depend on these
  // numbers.
  kestrove_unlocked *old = unlock_limited(4, 3600, 0), *fresh = NULL;
  kestrove_buffer wrapped = {NULL, 0}, master_public = {NULL, 0}, moved = {NULL, 0};
  kestrove_buffer plain = {NULL, 0};
  // Rotation takes the user's public key and returns a new wrapped value for that user, a new mPub
  // and a new handle that opens data under it.
  CHECK_OK(kestrove_unlocked_rotate(old, BUF(c.public_key), &wrapped, &master_public, &fresh,
                                    &err), &err);
  CHECK(fresh != NULL && master_public.size == KESTROVE_MASTER_PUBLIC_SIZE);
  // The new mPub must differ from the old one, in size or in its bytes.
  CHECK(master_public.size != c.master_public.size ||
        memcmp(master_public.data, c.master_public.data, master_public.size) != 0);

  /* The new handle has the old one's limits, counted afresh; the rotation spent no use. */
  kestrove_handle_status st;
  CHECK(kestrove_unlocked_status(fresh, &st) == KESTROVE_OK);
  // Allowing (3590, 3600] tolerates up to ten seconds passing since the unlock; the age of zero
  // asked for above reads back as no limit.
  CHECK(st.expired == 0 && st.uses_left == 4 && st.idle_seconds_left > 3590 &&
        st.idle_seconds_left <= 3600 &&
        st.age_seconds_left == KESTROVE_NO_TIME_LIMIT);
  // The old handle still has all four uses, so rotating cost it nothing.
  CHECK(kestrove_unlocked_status(old, &st) == KESTROVE_OK && st.uses_left == 4);

  // Rewrap opens the fixture ciphertext with the old handle's key and encrypts it again under the
  // mPub given, here the new one; the result has the fixed ciphertext size.
  CHECK_OK(kestrove_unlocked_rewrap(old, BUF(master_public), BUF(c.ciphertext), &moved, &err),
           &err);
  CHECK(moved.size == KESTROVE_CIPHERTEXT_SIZE);
  /* To the new handle itself, which vouches for its key and spends none of its uses. */
  kestrove_buffer moved_to = {NULL, 0};
  // The same move, but the target key comes from a handle instead of mPub bytes.
  CHECK_OK(kestrove_unlocked_rewrap_to(old, fresh, BUF(c.ciphertext), &moved_to, &err), &err);
  CHECK(kestrove_unlocked_status(fresh, &st) == KESTROVE_OK && st.uses_left == 4);
  // Both rewrapped copies, one by mPub bytes and one by handle, must open under the new handle to
  // the original plaintext.
  CHECK_OK(kestrove_unlocked_decrypt(fresh, BUF(moved_to), &plain, &err), &err);
  CHECK(buffer_equals(&plain, c.plaintext.data, c.plaintext.size));
  kestrove_free(&plain);
  kestrove_free(&moved_to);
  CHECK_OK(kestrove_unlocked_decrypt(fresh, BUF(moved), &plain, &err), &err);
  CHECK(buffer_equals(&plain, c.plaintext.data, c.plaintext.size));
  kestrove_free(&plain);
  /* The caller's own credentials with the new umPri and mPub. */
  fixture_value new_wrapped, new_public;
  // Copies the returned buffers into fixture-value storage so that record() can take them next to
  // the fixture's salt, sealed value and public key.
  memcpy(new_wrapped.data, wrapped.data, wrapped.size);
  new_wrapped.size = wrapped.size;
  memcpy(new_public.data, master_public.data, master_public.size);
  new_public.size = master_public.size;
  const kestrove_credentials after = record(&new_wrapped, &new_public);
  // Opens the moved ciphertext from the password and stored values alone, without a handle, so the
  // rotated values are enough for the user.
  CHECK_OK(kestrove_decrypt_with(BUF(c.password), &after, BUF(moved), &plain, &err), &err);
  CHECK(buffer_equals(&plain, c.plaintext.data, c.plaintext.size));
  kestrove_free(&plain);
  /* Not under the old key any more; the old handle still opens the old ciphertext. */
  CHECK_REASON(kestrove_unlocked_decrypt(old, BUF(moved), &plain, &err), &err, &plain,
               KESTROVE_FAILED, "decryption error", KESTROVE_REASON_BAD_CIPHERTEXT);
  CHECK_OK(kestrove_unlocked_decrypt(old, BUF(c.ciphertext), &plain, &err), &err);
  CHECK(buffer_equals(&plain, c.plaintext.data, c.plaintext.size));
  kestrove_free(&plain);

  kestrove_free(&moved);
  kestrove_free(&wrapped);
  kestrove_free(&master_public);
  kestrove_unlocked_free(fresh);
  kestrove_unlocked_free(old);
}

/* Wrong inputs: a clear error, every output left empty, no use spent on a malformed key. */
static void refusals(void) {
  kestrove_error err;
  // The new-handle output starts non-NULL, at the address of err, which is never dereferenced. The
  // later checks that it is NULL therefore show that a failed rotate clears it, not merely that it
  // was left alone.
  kestrove_unlocked *h = unlock_limited(5, 0, 0), *fresh = (kestrove_unlocked *)&err;
  kestrove_buffer out = {NULL, 0}, second = {NULL, 0};
  // 449 bytes: one more than a uPub's 448 and more than an mPub's 384, so it matches neither
  // shape.
  static uint8_t too_large[449];
  memset(too_large, 0x80, sizeof too_large);
  uint8_t bad[KESTROVE_CIPHERTEXT_SIZE];
  memcpy(bad, c.ciphertext.data, sizeof bad);
  // A copy of the ciphertext with one bit flipped at byte 40, so it can't decrypt while keeping
  // its correct length.
  bad[40] ^= 1;

  // The mPub here is valid, so the call gets as far as decrypting and fails with bad_ciphertext.
  CHECK_REASON(kestrove_unlocked_rewrap(h, BUF(c.master_public), bad, sizeof bad, &out, &err),
               &err, &out, KESTROVE_FAILED, "decryption error", KESTROVE_REASON_BAD_CIPHERTEXT);
  CHECK_REASON(kestrove_unlocked_rewrap(h, too_large, sizeof too_large, BUF(c.ciphertext), &out,
                                        &err),
               &err, &out, KESTROVE_FAILED, "mPub is 449 bytes; an mPub is 384 bytes",
               KESTROVE_REASON_INVALID_INPUT);
  /* A user's key is no target: refused before anything is decrypted. */
  CHECK_REASON(kestrove_unlocked_rewrap(h, BUF(c.public_key), BUF(c.ciphertext), &out, &err),
               &err, &out, KESTROVE_FAILED, "mPub is 448 bytes, the size of a uPub",
               KESTROVE_REASON_INVALID_INPUT);
  static const uint8_t five[1] = {5};
  // A one-byte mPub together with the tampered ciphertext yields the shape message, not a
  // decryption error, so the mPub is checked before anything is decrypted.
  CHECK_REASON(kestrove_unlocked_rewrap(h, five, sizeof five, bad, sizeof bad, &out, &err),
               &err, &out, KESTROVE_FAILED, "mPub is 1 bytes; an mPub is 384 bytes",
               KESTROVE_REASON_INVALID_INPUT);
  // Either handle given as NULL is refused the same way, as the next call shows for the source
  // handle.
  CHECK_REASON(kestrove_unlocked_rewrap_to(h, NULL, BUF(c.ciphertext), &out, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL handle",
               KESTROVE_REASON_INVALID_ARGUMENT);
  CHECK_REASON(kestrove_unlocked_rewrap_to(NULL, h, BUF(c.ciphertext), &out, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL handle",
               KESTROVE_REASON_INVALID_ARGUMENT);
  CHECK_REASON(kestrove_unlocked_rewrap(NULL, BUF(c.master_public), BUF(c.ciphertext), &out,
                                        &err),
               &err, &out, KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL handle",
               KESTROVE_REASON_INVALID_ARGUMENT);
  // A NULL pointer with a nonzero length is an invalid argument, not a shape failure.
  CHECK_REASON(kestrove_unlocked_rewrap(h, NULL, 384, BUF(c.ciphertext), &out, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for a value of nonzero size",
               KESTROVE_REASON_INVALID_ARGUMENT);
  kestrove_handle_status st;
  // Five uses less one: only the first rewrap, which reached decryption, spent a use. The
  // key-shape and NULL refusals spent none.
  CHECK(kestrove_unlocked_status(h, &st) == KESTROVE_OK && st.uses_left == 4);

  // Rotation words its size refusal for the oversized key differently from rewrap. Both of its
  // other outputs stay NULL.
  CHECK_REASON(kestrove_unlocked_rotate(h, too_large, sizeof too_large, &out, &second, &fresh,
                                        &err),
               &err, &out, KESTROVE_FAILED, "Public key too large: 449",
               KESTROVE_REASON_INVALID_INPUT);
  CHECK(fresh == NULL && second.data == NULL);
  CHECK_REASON(kestrove_unlocked_rotate(h, BUF(c.public_key), &out, &second, NULL, &err), &err,
               &out, KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL pointer for an output",
               KESTROVE_REASON_INVALID_ARGUMENT);
  // The same buffer given for the wrapped value and the mPub is refused before any work, and the
  // handle output is cleared.
  CHECK_REASON(kestrove_unlocked_rotate(h, BUF(c.public_key), &out, &out, &fresh, &err), &err,
               &out, KESTROVE_INVALID_ARGUMENT, "invalid argument: one buffer given for two outputs",
               KESTROVE_REASON_INVALID_ARGUMENT);
  CHECK(fresh == NULL);

  const kestrove_credentials r = record(&c.wrapped, &c.master_public);
  // Preset to non-NULL again so that each failed unlock is seen to write NULL.
  kestrove_unlocked *none = (kestrove_unlocked *)&err;
  CHECK_REASON(kestrove_unlock_limited(BUF(c.password), &r, NULL, &none, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL limits",
               KESTROVE_REASON_INVALID_ARGUMENT);
  CHECK(none == NULL);
  const kestrove_limits limits = {1, 0, 0};
  CHECK_REASON(kestrove_unlock_limited(BUF(c.password), NULL, &limits, &none, &err), &err, &out,
               KESTROVE_INVALID_ARGUMENT, "invalid argument: NULL credentials",
               KESTROVE_REASON_INVALID_ARGUMENT);
  // The password is copied into 64 bytes with one bit of its first byte flipped, which gives a
  // password of the same length that is wrong, reported as wrong_password.
  uint8_t wrong[64];
  memcpy(wrong, c.password.data, c.password.size);
  wrong[0] ^= 1;
  CHECK_REASON(kestrove_unlock_limited(wrong, c.password.size, &r, &limits, &none, &err), &err,
               &out, KESTROVE_FAILED, "decryption error", KESTROVE_REASON_WRONG_PASSWORD);
  CHECK(none == NULL);

  // With a NULL handle or a NULL status pointer, status returns the code alone; no error record is
  // taken.
  CHECK(kestrove_unlocked_status(NULL, &st) == KESTROVE_INVALID_ARGUMENT);
  CHECK(kestrove_unlocked_status(h, NULL) == KESTROVE_INVALID_ARGUMENT);
  kestrove_unlocked_free(h);
}

/* A handle without limits reports none; one with two uses is wiped as the second ends. */
static void limits(void) {
  kestrove_error err;
  kestrove_buffer out = {NULL, 0}, second = {NULL, 0};
  kestrove_handle_status st;
  kestrove_unlocked *plain_handle = NULL;
  const kestrove_credentials r = record(&c.wrapped, &c.master_public);
  // An unlock without limits reports the "no limit" constants for uses and both timers.
  CHECK_OK(kestrove_unlock_with(BUF(c.password), &r, &plain_handle, &err), &err);
  CHECK(kestrove_unlocked_status(plain_handle, &st) == KESTROVE_OK);
  CHECK(st.expired == 0 && st.uses_left == KESTROVE_NO_USE_LIMIT &&
        st.idle_seconds_left == KESTROVE_NO_TIME_LIMIT &&
        st.age_seconds_left == KESTROVE_NO_TIME_LIMIT);
  kestrove_unlocked_free(plain_handle);

  // Two uses, no idle limit (0) and ten minutes of age.
  kestrove_unlocked *h = unlock_limited(2, 0, 600), *fresh = NULL;
  CHECK(kestrove_unlocked_status(h, &st) == KESTROVE_OK);
  CHECK(st.expired == 0 && st.uses_left == 2 && st.idle_seconds_left == KESTROVE_NO_TIME_LIMIT &&
        st.age_seconds_left > 590 && st.age_seconds_left <= 600);
  // The decrypt spends the first use and the authorise the second, which expires the handle.
  CHECK_OK(kestrove_unlocked_decrypt(h, BUF(c.ciphertext), &out, &err), &err);
  kestrove_free(&out);
  CHECK_OK(kestrove_unlocked_authorise(h, BUF(c.public_key), &out, &err), &err);
  kestrove_free(&out);
  CHECK(kestrove_unlocked_status(h, &st) == KESTROVE_OK);
  // Once the uses run out, the age left reads 0 even though most of the 600 seconds remain: an
  // expired handle reports no time at all.
  CHECK(st.expired == 1 && st.uses_left == 0 && st.age_seconds_left == 0);
  static const char expired[] = "unlocked key expired: no uses left";
  // Every operation on the expired handle gives the same message and the handle_expired reason.
  CHECK_REASON(kestrove_unlocked_decrypt(h, BUF(c.ciphertext), &out, &err), &err, &out,
               KESTROVE_FAILED, expired, KESTROVE_REASON_HANDLE_EXPIRED);
  CHECK_REASON(kestrove_unlocked_authorise(h, BUF(c.public_key), &out, &err), &err, &out,
               KESTROVE_FAILED, expired, KESTROVE_REASON_HANDLE_EXPIRED);
  CHECK_REASON(kestrove_unlocked_rewrap(h, BUF(c.master_public), BUF(c.ciphertext), &out, &err),
               &err, &out, KESTROVE_FAILED, expired, KESTROVE_REASON_HANDLE_EXPIRED);
  CHECK_REASON(kestrove_unlocked_rotate(h, BUF(c.public_key), &out, &second, &fresh, &err), &err,
               &out, KESTROVE_FAILED, expired, KESTROVE_REASON_HANDLE_EXPIRED);
  // A rotate refused on an expired handle leaves its other outputs NULL as well.
  CHECK(fresh == NULL && second.data == NULL);
  CHECK(strcmp(kestrove_reason_name(KESTROVE_REASON_HANDLE_EXPIRED), "handle_expired") == 0);
  // An expired handle still has to be freed.
  kestrove_unlocked_free(h);
}

/* The 0.2 functions with a tiny uPub or mPub (N = 5) beside a seal changed bit by bit: one
 * answer whatever the seal holds. */
static void forged_keys(void) {
  kestrove_error err;
  kestrove_buffer out = {NULL, 0}, second = {NULL, 0}, third = {NULL, 0};
  // A one-byte value, 5, given where a public key belongs.
  static const uint8_t five[1] = {5};
  // Sized by the fixture's storage for the sealed value; only c.sealed.size bytes are used.
  uint8_t sealed[sizeof c.sealed.data];
  // 129 rounds. In rounds 0 to 127 one bit of the seal's last 16 bytes is flipped; for example,
  // bit 17 flips mask 0x02 in byte size - 16 + 2. Round 128 leaves the seal intact.
  for (size_t bit = 0; bit <= 128; ++bit) {
    memcpy(sealed, c.sealed.data, c.sealed.size);
    if (bit < 128) sealed[c.sealed.size - 16 + bit / 8] ^= (uint8_t)(1u << (bit % 8));
    // Tiny uPub: for every seal, flipped or intact, the answer is decryption error with reason
    // invalid_input.
    CHECK_REASON(kestrove_decrypt(BUF(c.password), BUF(c.salt), sealed, c.sealed.size, five, 1,
                                  BUF(c.wrapped), BUF(c.master_public), BUF(c.ciphertext), &out,
                                  &err),
                 &err, &out, KESTROVE_FAILED, "decryption error", KESTROVE_REASON_INVALID_INPUT);
    // Tiny mPub in the mPub position, with the real uPub.
    CHECK_REASON(kestrove_decrypt(BUF(c.password), BUF(c.salt), sealed, c.sealed.size,
                                  BUF(c.public_key), BUF(c.wrapped), five, 1, BUF(c.ciphertext),
                                  &out, &err),
                 &err, &out, KESTROVE_FAILED, "decryption error", KESTROVE_REASON_INVALID_INPUT);
    // Password change with a tiny uPub: "incorrect password" with invalid_input, whatever the seal
    // holds, so the answer says nothing about the seal's contents.
    CHECK_REASON(kestrove_change_pass(BUF(c.password), (const uint8_t *)"n", 1, BUF(c.salt),
                                      sealed, c.sealed.size, five, 1, &out, &second, &third,
                                      &err),
                 &err, &out, KESTROVE_FAILED, "incorrect password", KESTROVE_REASON_INVALID_INPUT);
  }
}

int main(void) {
  // The tests can't run without the fixture, so the process exits with status 1 if it can't be
  // read.
  if (!read_credentials(&c)) return 1;
  forged_keys();
  refusals();
  limits();
  rotation();
  // The check macros count failures in support_failures instead of stopping, so every test runs
  // before any failure is reported.
  if (support_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", (int)support_failures);
    return 1;
  }
  printf("capi_rotate_test: all checks passed\n");
  return 0;
}

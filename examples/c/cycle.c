// SPDX-License-Identifier: Apache-2.0
/* The whole kestrove cycle from C, with the stored values passed as one record: a user, a master
 * key, a record encrypted and decrypted, a second user let in, a password changed and checked,
 * and a wrong password told apart from other failures by its reason.
 *
 * Build with pkg-config:  cc -std=c99 cycle.c $(pkg-config --cflags --libs kestrove) -o cycle
 * or with CMake:          cmake -S . -B build && cmake --build build   (CMakeLists.txt here)
 * Run:                    ./cycle      (exit status 0 when every step worked) */
#include <kestrove.h>

#include <stdio.h>
#include <string.h>

#define TEXT(s) (const uint8_t *)(s), strlen(s)

/* A kestrove_view of a buffer the library filled: borrowed, not copied. */
static kestrove_view view(const kestrove_buffer *b) {
  kestrove_view v = {b->data, b->size};
  return v;
}

/* Whether a call worked; if not, says which step failed, the message and the reason. */
static int ok(kestrove_status status, const char *step, const kestrove_error *err) {
  if (status == KESTROVE_OK) return 1;
  fprintf(stderr, "%s failed: %s (%s)\n", step, err->message,
          kestrove_reason_name(kestrove_error_reason(err)));
  return 0;
}

int main(void) {
  static const char record[] = "the launch code is 0000";
  kestrove_error err;
  /* Every buffer starts empty, so that releasing all of them at the end is always safe. */
  kestrove_buffer a_sealed = {0}, a_public = {0}, a_salt = {0}, a_hash = {0};
  kestrove_buffer wrapped = {0}, master_public = {0}, ciphertext = {0}, plain = {0};
  kestrove_buffer b_sealed = {0}, b_public = {0}, b_salt = {0}, b_hash = {0}, b_wrapped = {0};
  kestrove_buffer new_sealed = {0}, new_salt = {0}, new_hash = {0}, text = {0};
  int status = 1, matches = 0;

  /* Alice: a key pair sealed under her password, and the password's hash. Store all four. */
  if (!ok(kestrove_new_user(TEXT("alice secret"), &a_sealed, &a_public, &a_salt, &a_hash, &err),
          "new_user", &err)) goto done;
  /* The master key, wrapped for Alice. Only its public half is ever stored in the clear. */
  if (!ok(kestrove_setup(a_public.data, a_public.size, &wrapped, &master_public, &err), "setup",
          &err)) goto done;
  /* Anyone holding the master public key encrypts (up to 326 bytes). */
  if (!ok(kestrove_encrypt(master_public.data, master_public.size, TEXT(record), &ciphertext,
                           &err), "encrypt", &err)) goto done;

  /* Alice's five stored values as one record: named fields, so none can be swapped. */
  kestrove_credentials alice = {view(&a_salt), view(&a_sealed), view(&a_public), view(&wrapped),
                                view(&master_public)};
  if (!ok(kestrove_decrypt_with(TEXT("alice secret"), &alice, ciphertext.data, ciphertext.size,
                                &plain, &err), "decrypt", &err)) goto done;
  printf("Alice decrypts: %.*s\n", (int)plain.size, (const char *)plain.data);
  kestrove_free(&plain);

  /* Bob: his own key pair; Alice wraps the master key for his public key. */
  if (!ok(kestrove_new_user(TEXT("bob secret"), &b_sealed, &b_public, &b_salt, &b_hash, &err),
          "new_user (Bob)", &err)) goto done;
  if (!ok(kestrove_authorise_with(TEXT("alice secret"), &alice, b_public.data, b_public.size,
                                  &b_wrapped, &err), "authorise", &err)) goto done;
  kestrove_credentials bob = {view(&b_salt), view(&b_sealed), view(&b_public), view(&b_wrapped),
                              view(&master_public)};
  if (!ok(kestrove_decrypt_with(TEXT("bob secret"), &bob, ciphertext.data, ciphertext.size,
                                &plain, &err), "decrypt (Bob)", &err)) goto done;
  printf("Bob decrypts: %.*s\n", (int)plain.size, (const char *)plain.data);
  kestrove_free(&plain);

  /* Alice changes her password: a new sealed key, salt and hash replace the stored ones; her
   * wrapped copy of the master key stays valid. */
  if (!ok(kestrove_change_pass_with(TEXT("alice secret"), TEXT("alice new secret"), &alice,
                                    &new_sealed, &new_salt, &new_hash, &err), "change_pass",
          &err)) goto done;
  alice.sealed = view(&new_sealed);
  alice.salt = view(&new_salt);
  if (!ok(kestrove_decrypt_with(TEXT("alice new secret"), &alice, ciphertext.data,
                                ciphertext.size, &plain, &err), "decrypt (new password)", &err))
    goto done;
  printf("Alice decrypts with her new password: %.*s\n", (int)plain.size,
         (const char *)plain.data);
  kestrove_free(&plain);

  /* Checking a password against its stored hash, refusing a hash that asks for more work than
   * this program allows (a stored hash names its own cost). */
  if (!ok(kestrove_check_pass_limited(TEXT("alice new secret"), (const char *)new_hash.data,
                                      new_hash.size, 12, &matches, &err), "check_pass", &err))
    goto done;
  printf("check_pass with the new password: %s\n", matches ? "true" : "false");
  if (!matches) goto done;

  /* The old password is refused; the reason, not the message, says why. */
  if (kestrove_decrypt_with(TEXT("alice secret"), &alice, ciphertext.data, ciphertext.size,
                            &plain, &err) == KESTROVE_OK ||
      kestrove_error_reason(&err) != KESTROVE_REASON_WRONG_PASSWORD) {
    fprintf(stderr, "the old password was not refused as a wrong password\n");
    goto done;
  }
  printf("the old password: %s (%s)\n", err.message,
         kestrove_reason_name(kestrove_error_reason(&err)));

  /* Values are stored as the command line shows them: base64url text. */
  if (!ok(kestrove_base64url_encode(master_public.data, master_public.size, &text, &err),
          "base64url_encode", &err)) goto done;
  printf("mPub as the command line shows it: %.16s... (%zu characters)\n",
         (const char *)text.data, text.size);
  status = 0;

done:
  /* kestrove_free wipes each buffer; an empty one is left as it is. */
  kestrove_free(&a_sealed); kestrove_free(&a_public); kestrove_free(&a_salt);
  kestrove_free(&a_hash); kestrove_free(&wrapped); kestrove_free(&master_public);
  kestrove_free(&ciphertext); kestrove_free(&plain); kestrove_free(&b_sealed);
  kestrove_free(&b_public); kestrove_free(&b_salt); kestrove_free(&b_hash);
  kestrove_free(&b_wrapped); kestrove_free(&new_sealed); kestrove_free(&new_salt);
  kestrove_free(&new_hash); kestrove_free(&text);
  return status;
}

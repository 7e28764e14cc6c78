// SPDX-License-Identifier: Apache-2.0
/* Records longer than kestrove's 326 bytes: envelope encryption. A fresh random 32-byte data
 * key encrypts the record with AES-256-GCM (libcrypto), and kestrove encrypts only the data key
 * under the master public key. Opening decrypts the data key with the user's credentials, then
 * the record, whose tag detects any change (to the record or to the context it is bound to).
 *
 * An example of the pattern only, not a stored format of kestrove: the layout below is this
 * program's own, [kestrove ciphertext of the data key, 384 bytes][nonce, 12][tag, 16][record].
 * For stored records use the library's envelopes (kestrove_envelope_encrypt and the rest,
 * docs/envelopes.md), which also commit to the data key, tag it, and rewrap without the body.
 *
 * Build:  cc -std=c99 envelope.c $(pkg-config --cflags --libs kestrove libcrypto) -o envelope
 * Run:    ./envelope      (exit status 0 when the record comes back and tampering is caught) */
#include <kestrove.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT(s) (const uint8_t *)(s), strlen(s)
enum { KEY = 32, NONCE = 12, TAG = 16, WRAPPED = KESTROVE_CIPHERTEXT_SIZE,
       HEAD = WRAPPED + NONCE + TAG };

/* AES-256-GCM over in[0..size) into out, binding context (authenticated, not encrypted). With
 * encrypt 0 the tag is checked, and a mismatch fails. Returns 1 on success. */
static int gcm(int encrypt, const uint8_t key[KEY], const uint8_t nonce[NONCE], uint8_t tag[TAG],
               const char *context, const uint8_t *in, size_t size, uint8_t *out) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0, ok = ctx != NULL && size <= 0x7fffffff &&
                    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, nonce, encrypt) == 1 &&
                    EVP_CipherUpdate(ctx, NULL, &len, (const unsigned char *)context,
                                     (int)strlen(context)) == 1 &&
                    EVP_CipherUpdate(ctx, out, &len, in, (int)size) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

/* The envelope of a record of any length, bound to context (a record's name, say). */
static uint8_t *seal(const kestrove_buffer *master_public, const char *context,
                     const uint8_t *record, size_t size, size_t *envelope_size) {
  uint8_t key[KEY];
  kestrove_buffer wrapped = {NULL, 0};
  kestrove_error err;
  uint8_t *envelope = malloc(HEAD + size + 1);
  int ok = envelope != NULL && RAND_bytes(key, KEY) == 1 &&
           RAND_bytes(envelope + WRAPPED, NONCE) == 1 &&
           kestrove_encrypt(master_public->data, master_public->size, key, KEY, &wrapped,
                            &err) == KESTROVE_OK && wrapped.size == WRAPPED &&
           gcm(1, key, envelope + WRAPPED, envelope + WRAPPED + NONCE, context, record, size,
               envelope + HEAD);
  OPENSSL_cleanse(key, KEY);
  if (ok) memcpy(envelope, wrapped.data, WRAPPED);
  kestrove_free(&wrapped);
  if (!ok) {
    free(envelope);
    return NULL;
  }
  *envelope_size = HEAD + size;
  return envelope;
}

/* The record back, NUL-terminated, or NULL: a wrong password or stored values (the reason says
 * which), a changed data key, or a record or context that is not the one sealed. */
static uint8_t *open_envelope(const char *password, const kestrove_credentials *user,
                              const char *context, const uint8_t *envelope, size_t size) {
  kestrove_buffer key = {NULL, 0};
  kestrove_error err;
  uint8_t tag[TAG];
  if (size < HEAD) return NULL;
  if (kestrove_decrypt_with(TEXT(password), user, envelope, WRAPPED, &key, &err) !=
          KESTROVE_OK || key.size != KEY) {
    printf("  refused: the data key does not open: %s (%s)\n", err.message,
            kestrove_reason_name(kestrove_error_reason(&err)));
    kestrove_free(&key);
    return NULL;
  }
  memcpy(tag, envelope + WRAPPED + NONCE, TAG);
  uint8_t *record = malloc(size - HEAD + 1);
  if (record == NULL || !gcm(0, key.data, envelope + WRAPPED, tag, context, envelope + HEAD,
                             size - HEAD, record)) {
    printf("  refused: the record does not open (changed, or another record's)\n");
    if (record != NULL) OPENSSL_cleanse(record, size - HEAD);
    free(record);
    record = NULL;
  } else {
    record[size - HEAD] = 0;
  }
  kestrove_free(&key); /* wipes the data key */
  return record;
}

int main(void) {
  kestrove_buffer sealed = {0}, public_key = {0}, salt = {0}, hash = {0}, wrapped = {0},
                  master_public = {0};
  kestrove_error err;
  char record[2000];
  int status = 1;
  for (size_t i = 0; i < sizeof record - 1; ++i) record[i] = "kestrove envelope "[i % 18];
  record[sizeof record - 1] = 0;

  if (kestrove_new_user(TEXT("alice secret"), &sealed, &public_key, &salt, &hash, &err) !=
          KESTROVE_OK ||
      kestrove_setup(public_key.data, public_key.size, &wrapped, &master_public, &err) !=
          KESTROVE_OK) {
    fprintf(stderr, "setting up failed: %s\n", err.message);
    goto done;
  }
  const kestrove_credentials alice = {{salt.data, salt.size}, {sealed.data, sealed.size},
                                      {public_key.data, public_key.size},
                                      {wrapped.data, wrapped.size},
                                      {master_public.data, master_public.size}};

  size_t size = 0;
  uint8_t *envelope = seal(&master_public, "record 42", TEXT(record), &size);
  if (envelope == NULL) goto done;
  printf("a %zu-byte record sealed in a %zu-byte envelope\n", strlen(record), size);

  uint8_t *back = open_envelope("alice secret", &alice, "record 42", envelope, size);
  int same = back != NULL && strcmp((const char *)back, record) == 0;
  printf("opened: %s\n", same ? "the same record" : "FAILED");
  free(back);

  /* Each of these must be refused. */
  printf("another record's name:\n");
  uint8_t *other = open_envelope("alice secret", &alice, "record 43", envelope, size);
  envelope[HEAD + 100] ^= 1;
  printf("one bit of the record changed:\n");
  uint8_t *changed = open_envelope("alice secret", &alice, "record 42", envelope, size);
  envelope[HEAD + 100] ^= 1;
  printf("a wrong password:\n");
  uint8_t *wrong = open_envelope("alice guess", &alice, "record 42", envelope, size);
  envelope[10] ^= 1;
  printf("one bit of the data key's ciphertext changed:\n");
  uint8_t *broken = open_envelope("alice secret", &alice, "record 42", envelope, size);
  if (same && !other && !changed && !wrong && !broken) status = 0;
  free(envelope);

done:
  kestrove_free(&sealed); kestrove_free(&public_key); kestrove_free(&salt);
  kestrove_free(&hash); kestrove_free(&wrapped); kestrove_free(&master_public);
  return status;
}

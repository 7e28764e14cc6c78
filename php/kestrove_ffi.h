/* Declares, for PHP's FFI, the C interface of the kestrove library: status and reason codes, byte
   buffers and views, credential sets, and calls that create users, encrypt, decrypt, rewrap and
   check passwords. Almost every call returns a kestrove_status and fills a caller-allocated
   kestrove_error. Output bytes come back in kestrove_buffer fields, and each buffer or result
   struct has a free function declared here. A kestrove_unlocked handle from
   kestrove_unlock_limited carries kestrove_limits and serves the kestrove_unlocked_* calls until
   kestrove_unlocked_free releases it. */
#define FFI_SCOPE "KESTROVE"
#define FFI_LIB "libkestrove.so.0"
/* SPDX-License-Identifier: Apache-2.0
 * The declarations of kestrove.h that this package calls, as PHP's FFI parser reads them: no
 * includes, macros or conditionals. FFI_SCOPE names them for opcache preloading (preload.php);
 * FFI_LIB is the library the loader finds by its SONAME. PHP reads the two only
 * at the very top of the file, before this comment. tests/HeaderTest.php checks that every
 * declaration here is kestrove.h's own. */

typedef enum kestrove_status {
  /* The library returns these as plain C enum integers across the FFI boundary, so each value here
     must equal kestrove.h's; zero alone means success. */
  KESTROVE_OK = 0,
  KESTROVE_FAILED = 1,
  KESTROVE_INVALID_ARGUMENT = 2,
  KESTROVE_NO_MEMORY = 3
} kestrove_status;

typedef struct kestrove_error {
  kestrove_status status;
  /* The message is an inline array, not a pointer, so a kestrove_error allocated on the PHP side
     holds it whole and needs no free call. */
  char message[256];
} kestrove_error;

/* These codes are finer-grained than kestrove_status; they are read from a filled error through
   kestrove_error_reason rather than from the struct's fields. */
typedef enum kestrove_reason {
  KESTROVE_REASON_NONE = 0,
  KESTROVE_REASON_INTERNAL_ERROR = 1,
  KESTROVE_REASON_INVALID_INPUT = 2,
  KESTROVE_REASON_WRONG_PASSWORD = 3,
  KESTROVE_REASON_MISMATCHED_CREDENTIALS = 4,
  KESTROVE_REASON_BAD_CIPHERTEXT = 5,
  KESTROVE_REASON_COST_TOO_HIGH = 6,
  KESTROVE_REASON_NO_MEMORY = 7,
  KESTROVE_REASON_INVALID_ARGUMENT = 8,
  KESTROVE_REASON_HANDLE_EXPIRED = 9,
  KESTROVE_REASON_UNSAFE_HOST = 10
} kestrove_reason;

kestrove_reason kestrove_error_reason(const kestrove_error *error);

/* Here data is non-const, unlike kestrove_view's: the library writes output into it, and
   kestrove_free is the release call declared for it. */
typedef struct kestrove_buffer {
  uint8_t *data;
  size_t size;
} kestrove_buffer;

void kestrove_free(kestrove_buffer *buffer);
const char *kestrove_version(void);

/* This is an incomplete type: PHP can only hold pointers to it, never allocate or read one, so
   handles exist only as the library creates them. */
typedef struct kestrove_unlocked kestrove_unlocked;

kestrove_status kestrove_unlocked_decrypt(
    const kestrove_unlocked *handle,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *plaintext, kestrove_error *error);
kestrove_status kestrove_unlocked_authorise(
    const kestrove_unlocked *handle,
    const uint8_t *new_public, size_t new_public_size,
    kestrove_buffer *new_wrapped, kestrove_error *error);
void kestrove_unlocked_free(kestrove_unlocked *handle);

/* Views carry const pointers to caller-owned input; the bytes they point to must stay alive while
   the call that reads them runs. */
typedef struct kestrove_view {
  const uint8_t *data;
  size_t size;
} kestrove_view;

/* A user's stored values are bundled here so that the *_with, unlock, change-pass and envelope
   calls take one pointer instead of five pointer-and-size pairs. */
typedef struct kestrove_credentials {
  kestrove_view salt;
  kestrove_view sealed;
  kestrove_view public_key;
  kestrove_view wrapped;
  kestrove_view master_public;
} kestrove_credentials;

kestrove_status kestrove_decrypt_with(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *plaintext, kestrove_error *error);
kestrove_status kestrove_authorise_with(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    const uint8_t *new_public, size_t new_public_size,
    kestrove_buffer *new_wrapped, kestrove_error *error);
/* The outcome comes back through matches, so a wrong password can still return a status of
   success; max_cost bounds the hash's cost setting. */
kestrove_status kestrove_check_pass_limited(
    const uint8_t *password, size_t password_size,
    const char *hash, size_t hash_size, unsigned max_cost,
    int *matches, kestrove_error *error);
kestrove_status kestrove_base64url_encode(
    const uint8_t *data, size_t size, kestrove_buffer *text, kestrove_error *error);
kestrove_status kestrove_base64url_decode(
    const char *text, size_t text_size, kestrove_buffer *data, kestrove_error *error);

/* Each of the three result structs holds several buffers at once and is released by its own
   *_result_free below, not by separate kestrove_free calls. */
typedef struct kestrove_new_user_result {
  kestrove_buffer sealed;
  kestrove_buffer public_key;
  kestrove_buffer salt;
  kestrove_buffer hash;
} kestrove_new_user_result;

typedef struct kestrove_setup_result {
  kestrove_buffer wrapped;
  kestrove_buffer master_public;
} kestrove_setup_result;

typedef struct kestrove_change_pass_result {
  kestrove_buffer sealed;
  kestrove_buffer salt;
  kestrove_buffer hash;
} kestrove_change_pass_result;

kestrove_status kestrove_new_user_ex(
    const uint8_t *password, size_t password_size,
    kestrove_new_user_result *result, kestrove_error *error);
kestrove_status kestrove_setup_ex(
    const uint8_t *public_key, size_t public_key_size,
    kestrove_setup_result *result, kestrove_error *error);
kestrove_status kestrove_change_pass_ex(
    const uint8_t *password, size_t password_size,
    const uint8_t *new_password, size_t new_password_size,
    const kestrove_credentials *user,
    kestrove_change_pass_result *result, kestrove_error *error);
kestrove_status kestrove_encrypt_ex(
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *data, size_t data_size,
    kestrove_buffer *ciphertext, kestrove_error *error);
void kestrove_new_user_result_free(kestrove_new_user_result *result);
void kestrove_setup_result_free(kestrove_setup_result *result);
void kestrove_change_pass_result_free(kestrove_change_pass_result *result);
kestrove_status kestrove_check_value(
    const char *name, const uint8_t *data, size_t size, kestrove_error *error);

const char *kestrove_libcrypto(void);
const char *kestrove_libcrypto_version(void);

/* The rewrap variants differ in their target: rewrap takes a raw master public key, rewrap_to
   takes a second unlocked handle. */
kestrove_status kestrove_unlocked_rewrap(
    const kestrove_unlocked *handle,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *new_ciphertext, kestrove_error *error);
kestrove_status kestrove_unlocked_rewrap_to(
    const kestrove_unlocked *handle, const kestrove_unlocked *target,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *new_ciphertext, kestrove_error *error);
/* Rotation writes two buffers and a fresh handle through new_handle, so the caller ends up owning
   both the old handle and the new one. */
kestrove_status kestrove_unlocked_rotate(
    const kestrove_unlocked *handle,
    const uint8_t *public_key, size_t public_key_size,
    kestrove_buffer *wrapped, kestrove_buffer *master_public,
    kestrove_unlocked **new_handle, kestrove_error *error);

/* max_uses is 64-bit while both time limits are 32-bit counts of seconds; kestrove_handle_status
   reports its remaining values in the same widths. */
typedef struct kestrove_limits {
  uint64_t max_uses;
  uint32_t idle_seconds;
  uint32_t max_age_seconds;
} kestrove_limits;

/* The handle is written through a double pointer, so PHP must pass the address of a
   kestrove_unlocked pointer it has allocated. */
kestrove_status kestrove_unlock_limited(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials, const kestrove_limits *limits,
    kestrove_unlocked **handle, kestrove_error *error);

typedef struct kestrove_handle_status {
  int expired;
  uint64_t uses_left;
  uint32_t idle_seconds_left;
  uint32_t age_seconds_left;
} kestrove_handle_status;

/* Unlike the other calls, this one takes no kestrove_error, so the returned status is the only
   sign of failure. */
kestrove_status kestrove_unlocked_status(
    const kestrove_unlocked *handle, kestrove_handle_status *status);

kestrove_status kestrove_key_id(
    const uint8_t *public_key, size_t public_key_size, kestrove_buffer *id, kestrove_error *error);
/* The context bytes passed here are passed again to the envelope decrypt and rekey calls. */
kestrove_status kestrove_envelope_encrypt(
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *data, size_t data_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *envelope, kestrove_error *error);
kestrove_status kestrove_envelope_decrypt(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    const uint8_t *envelope, size_t envelope_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *plaintext, kestrove_error *error);
kestrove_status kestrove_unlocked_envelope_decrypt(
    const kestrove_unlocked *handle,
    const uint8_t *envelope, size_t envelope_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *plaintext, kestrove_error *error);
kestrove_status kestrove_unlocked_envelope_rewrap(
    const kestrove_unlocked *handle,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *envelope, size_t envelope_size,
    kestrove_buffer *new_envelope, kestrove_error *error);
kestrove_status kestrove_unlocked_envelope_rekey(
    const kestrove_unlocked *handle,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *envelope, size_t envelope_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *new_envelope, kestrove_error *error);
/* Only the envelope bytes are needed here: no password, handle or context. */
kestrove_status kestrove_envelope_key_id(
    const uint8_t *envelope, size_t envelope_size, kestrove_buffer *id, kestrove_error *error);

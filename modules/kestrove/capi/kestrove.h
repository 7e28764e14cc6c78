// SPDX-License-Identifier: Apache-2.0
/*
 * kestrove's C interface: the seven operations of the kestrove command on raw bytes, and a
 * handle that unlocks a user's copy of the master key once for many decryptions.
 *
 * Link with libkestrove (pkg-config --cflags --libs kestrove). C99 or later, or C++.
 *
 * Conventions, the same for every function:
 *  - Inputs are a pointer and a length in bytes. A pointer may be NULL only when its length is
 *    0 (an empty value). Keys, salts, sealed keys and ciphertexts are raw bytes, as the library
 *    makes them (the command line shows them in base64url; that encoding is not used here).
 *    Passwords, hashes and data are taken as the bytes given; nothing stops at a NUL byte.
 *  - Outputs go into kestrove_buffer structures the caller provides. On success the library
 *    fills each with memory it allocated, which the caller owns and releases with
 *    kestrove_free(), which wipes it first. On failure every output buffer is left empty
 *    ({NULL, 0}), so releasing them all is always safe. An output buffer's previous contents
 *    are overwritten, not released: release them before reusing the structure.
 *  - Every function returns a kestrove_status. `error` may be NULL; when it is not, its
 *    message is set to the failure's text on failure and to "" on success. For
 *    KESTROVE_FAILED the text is exactly what the command line prints after "Error: " for the
 *    same failure (for instance "decryption error", which a wrong password gives).
 *  - Thread safety: any function may be called from several threads at once on different
 *    arguments. The library's own process-wide state is guarded inside it: its libcrypto
 *    context (made once, on first use), the table of live and recently released buffers that
 *    kestrove_free checks (one lock; a buffer may be released on any thread, not only the one
 *    that received it) and the expiry thread, which the first handle with a time limit starts
 *    and which wipes a handle's key when a limit passes, whatever the caller's threads are
 *    doing. A kestrove_unlocked handle may be used by several threads at once, the expiry
 *    thread included, but must not be released while another of the caller's threads uses
 *    it. A child of fork() starts with no expiry thread: the next handle with a time limit
 *    made in it starts one; until then each call on an inherited handle still refuses it
 *    once a limit has passed, but nothing wipes a key that no call touches.
 *  - The library carries its own copy of libcrypto, linked into libkestrove.so.0 with none of
 *    its symbols visible outside, and set up as the library loads without any configuration
 *    (no OPENSSL_CONF, no engine, no module loaded from outside). Nothing the host does to its
 *    own libcrypto, or to any other in the process, reaches it: engines (made default by code
 *    or by a configuration, or only registered), random and RSA methods, application key
 *    methods, providers and default properties all stay the host's, see none of kestrove's
 *    keys, passwords, data or random values, and change nothing of what it does; nothing is
 *    refused for them. The copy ignores OPENSSL_ia32cap and uses the processor's features as
 *    the processor reports them (a variable that took AES-NI away would put AES on lookup
 *    tables). The library is never unmapped once loaded (dlclose leaves it in place, and a later
 *    dlopen finds it ready), so that the copy's per-thread state outlives no code; it registers
 *    no exit handler, so a host may exit while a call runs on another thread.
 */
#ifndef KESTROVE_H
#define KESTROVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KESTROVE_EXPORT __attribute__((visibility("default")))
#else
#define KESTROVE_EXPORT
#endif

/* The result of every operation. */
typedef enum kestrove_status {
  KESTROVE_OK = 0,
  /* The operation failed; the error's message is the command line's text for it. */
  KESTROVE_FAILED = 1,
  /* A NULL pointer where a value, an output or a handle is needed; nothing was done. */
  KESTROVE_INVALID_ARGUMENT = 2,
  /* Memory ran out; the message is "out of memory". */
  KESTROVE_NO_MEMORY = 3
} kestrove_status;

/* Room for the longest message, its terminating NUL included. Messages are short ASCII lines
 * (the longest today is under 60 bytes); a longer one would be cut to fit. */
#define KESTROVE_MESSAGE_SIZE 256

/* A failure's description, in storage the caller provides (on its stack, say). The message's
 * last byte holds the failure's reason (read it with kestrove_error_reason): the text itself is
 * at most KESTROVE_MESSAGE_SIZE - 2 bytes and always NUL-terminated before it. */
typedef struct kestrove_error {
  kestrove_status status;               /* the status the function returned */
  char message[KESTROVE_MESSAGE_SIZE];  /* NUL-terminated; "" after success */
} kestrove_error;

/* Why an operation failed: a small, stable set, the same in every interface of kestrove (C,
 * C++, Python, the batch protocol), so that a caller can act on the kind of failure (a wrong
 * password, a corrupt record) without reading the message. Values are never renumbered. */
typedef enum kestrove_reason {
  KESTROVE_REASON_NONE = 0,              /* "none": the call succeeded */
  KESTROVE_REASON_INTERNAL_ERROR = 1,    /* "internal_error": libcrypto or the random source
                                          * failed */
  KESTROVE_REASON_INVALID_INPUT = 2,     /* "invalid_input": a value's encoding, size or form is
                                          * wrong (a key too large or too short, an even
                                          * modulus, an unreadable hash, bad base64url) */
  KESTROVE_REASON_WRONG_PASSWORD = 3,    /* "wrong_password": the password does not open the
                                          * sealed key (or salt, sealed key and public key do not
                                          * belong together, which cannot be told apart) */
  KESTROVE_REASON_MISMATCHED_CREDENTIALS = 4, /* "mismatched_credentials": the seal opens, but
                                          * the wrapped master key or the master public key do
                                          * not belong to it */
  KESTROVE_REASON_BAD_CIPHERTEXT = 5,    /* "bad_ciphertext": the ciphertext does not decrypt
                                          * under the master key; one reason for every way it
                                          * fails, with no detail */
  KESTROVE_REASON_COST_TOO_HIGH = 6,     /* "cost_too_high": a hash's cost is above the caller's
                                          * limit; nothing was computed */
  KESTROVE_REASON_NO_MEMORY = 7,         /* "no_memory": memory ran out (KESTROVE_NO_MEMORY) */
  KESTROVE_REASON_INVALID_ARGUMENT = 8,  /* "invalid_argument": a call the interface does not
                                          * allow (KESTROVE_INVALID_ARGUMENT: a NULL pointer, the
                                          * same buffer given as two outputs) */
  KESTROVE_REASON_HANDLE_EXPIRED = 9,    /* "handle_expired": an unlocked handle reached one of
                                          * the limits it was given (kestrove_unlock_limited)
                                          * and its key was wiped (added in 0.4) */
  KESTROVE_REASON_UNSAFE_HOST = 10       /* "unsafe_host": no longer returned. Builds of 0.4
                                          * before the library carried its own libcrypto gave
                                          * it for a host whose libcrypto had hooks that would
                                          * see keys; the value stays reserved for it */
} kestrove_reason;

/* The reason of the call that last filled *error: KESTROVE_REASON_NONE after a success, or
 * when error is NULL or was never filled by a function of this library. */
KESTROVE_EXPORT kestrove_reason kestrove_error_reason(const kestrove_error *error);

/* The reason's stable name in snake case ("wrong_password"): a static string. An unknown
 * value gives "internal_error". */
KESTROVE_EXPORT const char *kestrove_reason_name(kestrove_reason reason);

/* Bytes the library allocated and the caller owns. `data` is followed by one NUL byte that
 * `size` does not count, so a text result (a hash) can be read as a C string. */
typedef struct kestrove_buffer {
  uint8_t *data;
  size_t size;
} kestrove_buffer;

/* Sizes of the values the library makes, for callers that store them in fixed fields. */
#define KESTROVE_USER_PUBLIC_SIZE 448   /* public key: modulus of a 3584-bit user key */
#define KESTROVE_MASTER_PUBLIC_SIZE 384 /* master public key: modulus of a 3072-bit key */
#define KESTROVE_SALT_SIZE 16           /* a seal's salt */
#define KESTROVE_HASH_SIZE 60           /* a password hash's text */
#define KESTROVE_CIPHERTEXT_SIZE 384    /* what encrypt makes */
#define KESTROVE_MAX_DATA_SIZE 326      /* the most data encrypt takes */

/* Wipes and releases a buffer the library filled, then sets it to {NULL, 0}. NULL, and a
 * buffer already empty, are accepted and left as they are. Every buffer the library fills
 * carries a guard beside it and the library keeps a table of the live ones: releasing one
 * twice (through a copy of the structure), one whose size was changed, or one the library did
 * not fill, is detected and ends the process with a message naming kestrove on standard error,
 * rather than corrupting the heap. A stale copy is caught even after its memory was handed out
 * again, as long as fewer than 4096 buffers have been released since it was: the library gives
 * no new buffer the address of one of the last 4096 released. To that end it keeps the wiped
 * memory of recently released buffers from malloc, 4 MiB at most (about 3 MiB once 4096
 * buffers of kestrove's usual sizes have been released); no allocation fails for it. */
KESTROVE_EXPORT void kestrove_free(kestrove_buffer *buffer);

/* The library's version, "major.minor.patch": a static string, never released. */
KESTROVE_EXPORT const char *kestrove_version(void);

/* A new user's credentials: a 3584-bit key pair whose private half is sealed under password,
 * and the password's bcrypt hash.
 * Out: sealed (the sealed private key), public_key (448 bytes), salt (16 bytes), hash (60
 * characters of text).
 * Errors: key generation's, the seal's and the hasher's (libcrypto's reasons; rare). */
KESTROVE_EXPORT kestrove_status kestrove_new_user(
    const uint8_t *password, size_t password_size,
    kestrove_buffer *sealed, kestrove_buffer *public_key, kestrove_buffer *salt,
    kestrove_buffer *hash, kestrove_error *error);

/* A new master key pair, its private half wrapped for the user whose public key is given.
 * Out: wrapped (the master key wrapped for the user), master_public (384 bytes).
 * Errors: "Public key too large: <size>" above 448 bytes; "message too long for RSA key size"
 * when the public key is too short to wrap the master key. */
KESTROVE_EXPORT kestrove_status kestrove_setup(
    const uint8_t *public_key, size_t public_key_size,
    kestrove_buffer *wrapped, kestrove_buffer *master_public, kestrove_error *error);

/* Whether password matches a hash text that new_user or change_pass made.
 * Out: *matches is 1 when it does, 0 when it does not (left 0 on failure).
 * Errors: the hash text cannot be read, for instance "bcrypt: hash too short",
 * "bcrypt: invalid hash prefix", "bcrypt: invalid cost <cost>". */
KESTROVE_EXPORT kestrove_status kestrove_check_pass(
    const uint8_t *password, size_t password_size,
    const char *hash, size_t hash_size,
    int *matches, kestrove_error *error);

/* The master key wrapped for a new user's public key, by a user who holds it: password, salt,
 * sealed and public_key are that user's credentials, wrapped their copy of the master key.
 * Out: new_wrapped, the new user's copy.
 * Errors: "decryption error" for a wrong password or credentials that do not belong
 * together; "Sealed private key too short"; "Public key too large: <size>" for public_key,
 * master_public or new_public; "message too long for RSA key size" when new_public is too
 * short to wrap the master key. */
KESTROVE_EXPORT kestrove_status kestrove_authorise(
    const uint8_t *password, size_t password_size,
    const uint8_t *salt, size_t salt_size,
    const uint8_t *sealed, size_t sealed_size,
    const uint8_t *public_key, size_t public_key_size,
    const uint8_t *wrapped, size_t wrapped_size,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *new_public, size_t new_public_size,
    kestrove_buffer *new_wrapped, kestrove_error *error);

/* The user's private key resealed under new_password. The opened key is checked against
 * public_key first, so a wrong password is refused rather than sealing a wrong key.
 * Out: new_salt (16 bytes), new_sealed, new_hash (60 characters of text).
 * Errors: "incorrect password"; "Sealed private key too short"; "Public key too large:
 * <size>". */
KESTROVE_EXPORT kestrove_status kestrove_change_pass(
    const uint8_t *password, size_t password_size,
    const uint8_t *new_password, size_t new_password_size,
    const uint8_t *salt, size_t salt_size,
    const uint8_t *sealed, size_t sealed_size,
    const uint8_t *public_key, size_t public_key_size,
    kestrove_buffer *new_salt, kestrove_buffer *new_sealed, kestrove_buffer *new_hash,
    kestrove_error *error);

/* data (at most 326 bytes) encrypted under the master public key. Every call gives a
 * different ciphertext, 384 bytes long for a master key.
 * Out: ciphertext.
 * Errors: "Public key too large: <size>"; "message too long for RSA key size" for longer
 * data. */
KESTROVE_EXPORT kestrove_status kestrove_encrypt(
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *data, size_t data_size,
    kestrove_buffer *ciphertext, kestrove_error *error);

/* A ciphertext that encrypt made, decrypted by a user holding the master key (the arguments
 * as for kestrove_authorise).
 * Out: plaintext, the data as given to encrypt.
 * Errors: those of kestrove_authorise for the credentials, then "decryption error" for a
 * ciphertext that is not one. */
KESTROVE_EXPORT kestrove_status kestrove_decrypt(
    const uint8_t *password, size_t password_size,
    const uint8_t *salt, size_t salt_size,
    const uint8_t *sealed, size_t sealed_size,
    const uint8_t *public_key, size_t public_key_size,
    const uint8_t *wrapped, size_t wrapped_size,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *plaintext, kestrove_error *error);

/* A user's copy of the master key, opened once: unlock once, then decrypt and authorise any
 * number of times, each decryption costing one private-key operation instead of the whole
 * unlocking chain. Results and errors are those of kestrove_decrypt and kestrove_authorise for
 * the same credentials. Opaque; made by kestrove_unlock, released by kestrove_unlocked_free. */
typedef struct kestrove_unlocked kestrove_unlocked;

/* Opens the user's seal and unwraps the master key (the arguments as for kestrove_decrypt),
 * keeping it in memory until the handle is released.
 * Out: *handle, owned by the caller (NULL on failure).
 * Errors: those of kestrove_decrypt for the credentials ("decryption error" for a wrong
 * password). */
KESTROVE_EXPORT kestrove_status kestrove_unlock(
    const uint8_t *password, size_t password_size,
    const uint8_t *salt, size_t salt_size,
    const uint8_t *sealed, size_t sealed_size,
    const uint8_t *public_key, size_t public_key_size,
    const uint8_t *wrapped, size_t wrapped_size,
    const uint8_t *master_public, size_t master_public_size,
    kestrove_unlocked **handle, kestrove_error *error);

/* A ciphertext decrypted with an unlocked master key: what kestrove_decrypt gives.
 * Out: plaintext.
 * Errors: "decryption error" for a ciphertext that is not one. */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_decrypt(
    const kestrove_unlocked *handle,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *plaintext, kestrove_error *error);

/* The unlocked master key wrapped for a new user's public key: what kestrove_authorise gives.
 * Out: new_wrapped.
 * Errors: "Public key too large: <size>"; "message too long for RSA key size" when new_public
 * is too short to wrap the master key. */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_authorise(
    const kestrove_unlocked *handle,
    const uint8_t *new_public, size_t new_public_size,
    kestrove_buffer *new_wrapped, kestrove_error *error);

/* Wipes the master key and releases the handle. NULL is accepted. */
KESTROVE_EXPORT void kestrove_unlocked_free(kestrove_unlocked *handle);

/* --- Records, the command line's encoding, and limits (added in 0.3) ---------------------- */

/* Bytes the caller owns and lends for one call. data may be NULL only when size is 0. */
typedef struct kestrove_view {
  const uint8_t *data;
  size_t size;
} kestrove_view;

/* The five stored values a user needs to open the master key, as one record, so that they
 * cannot be passed in the wrong order. The command line's names are given for each. */
typedef struct kestrove_credentials {
  kestrove_view salt;          /* uSalt: the seal's salt, 16 bytes */
  kestrove_view sealed;        /* uPri: the sealed private key */
  kestrove_view public_key;    /* uPub: the user's public key, 448 bytes */
  kestrove_view wrapped;       /* umPri: the master key wrapped for the user */
  kestrove_view master_public; /* mPub: the master public key, 384 bytes */
} kestrove_credentials;

/* kestrove_decrypt with the stored values as one record.
 * Errors: as kestrove_decrypt; KESTROVE_INVALID_ARGUMENT for a NULL record. Reasons:
 * wrong_password, mismatched_credentials, bad_ciphertext, invalid_input. */
KESTROVE_EXPORT kestrove_status kestrove_decrypt_with(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *plaintext, kestrove_error *error);

/* kestrove_authorise with the stored values as one record.
 * Errors: as kestrove_authorise. Reasons: wrong_password, mismatched_credentials,
 * invalid_input (new_public). */
KESTROVE_EXPORT kestrove_status kestrove_authorise_with(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    const uint8_t *new_public, size_t new_public_size,
    kestrove_buffer *new_wrapped, kestrove_error *error);

/* kestrove_unlock with the stored values as one record.
 * Errors: as kestrove_unlock. Reasons: wrong_password, mismatched_credentials, invalid_input. */
KESTROVE_EXPORT kestrove_status kestrove_unlock_with(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    kestrove_unlocked **handle, kestrove_error *error);

/* kestrove_change_pass with the user's stored values as a record (only salt, sealed and
 * public_key are read; wrapped and master_public may be empty), and its outputs in the order
 * every result of this interface uses: sealed, then salt, then hash.
 * Reasons: wrong_password ("incorrect password"), invalid_input. */
KESTROVE_EXPORT kestrove_status kestrove_change_pass_with(
    const uint8_t *password, size_t password_size,
    const uint8_t *new_password, size_t new_password_size,
    const kestrove_credentials *user,
    kestrove_buffer *new_sealed, kestrove_buffer *new_salt, kestrove_buffer *new_hash,
    kestrove_error *error);

/* kestrove_check_pass that refuses a hash whose cost is above max_cost before computing
 * anything (bcrypt's cost is the base-2 logarithm of its work: 31 takes about a day and a
 * half). max_cost 0 means no limit, as kestrove_check_pass.
 * Errors: those of kestrove_check_pass; "bcrypt: cost <cost> above the limit <max_cost>"
 * (reason cost_too_high). */
KESTROVE_EXPORT kestrove_status kestrove_check_pass_limited(
    const uint8_t *password, size_t password_size,
    const char *hash, size_t hash_size, unsigned max_cost,
    int *matches, kestrove_error *error);

/* The unpadded base64url text (RFC 4648, section 5) of bytes: how the command line shows every
 * key, salt, sealed key and ciphertext. Out: text, NUL-terminated (size excludes the NUL). */
KESTROVE_EXPORT kestrove_status kestrove_base64url_encode(
    const uint8_t *data, size_t size, kestrove_buffer *text, kestrove_error *error);

/* Bytes from base64url text, read exactly as the command line reads its options: no padding,
 * CR and LF skipped wherever they are.
 * Errors: "illegal base64 data at input byte <n>" (n counted from 0 over the text), reason
 * invalid_input. Since 0.4, when the text holds '+', '/' or '=' (standard base64, or padding),
 * a note follows in parentheses: "illegal base64 data at input byte 107 (values are base64url
 * without padding: '-' and '_' for '+' and '/', no '='; first '+' at byte 107)". The message
 * still starts with the command line's text; compare that prefix, not the whole message. */
KESTROVE_EXPORT kestrove_status kestrove_base64url_decode(
    const char *text, size_t text_size, kestrove_buffer *data, kestrove_error *error);

/* --- Results as records, values checked by shape (added in 0.4) ------------------------- */

/* The functions below, and the record forms of 0.3 (..._with), check the shape of every stored
 * value before any cryptography, as kestrove makes them: mPub a 3072-bit odd modulus (384
 * bytes); uPub and nPub 3584-bit odd moduli (448 bytes); umPri 448 bytes; uSalt 16 bytes; uPri
 * a sealed exponent of a 3584-bit key (241 to 464 bytes); pHash 60 characters of the 2a form.
 * A value that fails is reason invalid_input with a message that names it, and the value whose
 * size it has where it has one's ("mPub is 448 bytes, the size of a uPub"). Values of other
 * sizes, which the command line accepts, stay usable through the 0.2 functions. */

/* newUser's results: uPri, uPub, uSalt, pHash (the hash's text, NUL-terminated). */
typedef struct kestrove_new_user_result {
  kestrove_buffer sealed;     /* uPri */
  kestrove_buffer public_key; /* uPub */
  kestrove_buffer salt;       /* uSalt */
  kestrove_buffer hash;       /* pHash */
} kestrove_new_user_result;

/* setup's results: umPri, mPub. */
typedef struct kestrove_setup_result {
  kestrove_buffer wrapped;       /* umPri */
  kestrove_buffer master_public; /* mPub */
} kestrove_setup_result;

/* changePass's results: the new uPri, uSalt and pHash. */
typedef struct kestrove_change_pass_result {
  kestrove_buffer sealed; /* uPri */
  kestrove_buffer salt;   /* uSalt */
  kestrove_buffer hash;   /* pHash */
} kestrove_change_pass_result;

/* kestrove_new_user with its results in one record. On failure every buffer of the record is
 * empty. Release it with kestrove_new_user_result_free. */
KESTROVE_EXPORT kestrove_status kestrove_new_user_ex(
    const uint8_t *password, size_t password_size,
    kestrove_new_user_result *result, kestrove_error *error);

/* kestrove_setup with uPub's shape checked and its results in one record. */
KESTROVE_EXPORT kestrove_status kestrove_setup_ex(
    const uint8_t *public_key, size_t public_key_size,
    kestrove_setup_result *result, kestrove_error *error);

/* kestrove_change_pass_with with its results in one record. */
KESTROVE_EXPORT kestrove_status kestrove_change_pass_ex(
    const uint8_t *password, size_t password_size,
    const uint8_t *new_password, size_t new_password_size,
    const kestrove_credentials *user,
    kestrove_change_pass_result *result, kestrove_error *error);

/* kestrove_encrypt with mPub's shape checked: a uPub given in its place is refused ("mPub is
 * 448 bytes, the size of a uPub") instead of making a ciphertext no one can open. */
KESTROVE_EXPORT kestrove_status kestrove_encrypt_ex(
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *data, size_t data_size,
    kestrove_buffer *ciphertext, kestrove_error *error);

/* Wipe and release every buffer of a result record, and leave it empty. NULL is accepted. */
KESTROVE_EXPORT void kestrove_new_user_result_free(kestrove_new_user_result *result);
KESTROVE_EXPORT void kestrove_setup_result_free(kestrove_setup_result *result);
KESTROVE_EXPORT void kestrove_change_pass_result_free(kestrove_change_pass_result *result);

/* Whether bytes have the shape of the stored value named by the command line's name ("mPub",
 * "uPub", "nPub", "umPri", "uSalt", "uPri", "pHash"): KESTROVE_OK, or KESTROVE_FAILED with
 * reason invalid_input and the message the functions above give for it. An unknown name is
 * KESTROVE_INVALID_ARGUMENT ("invalid argument: no stored value is named <name>"). */
KESTROVE_EXPORT kestrove_status kestrove_check_value(
    const char *name, const uint8_t *data, size_t size, kestrove_error *error);

/* --- What the library runs on (added in 0.4) ----------------------------------------------- */

/* Where this library's libcrypto is: "built into " and the path of the file that holds the
 * library, as the loader names it (for instance "built into
 * /usr/lib/x86_64-linux-gnu/libkestrove.so.0"), since it carries its own copy; or "unknown"
 * when the loader cannot name the file. A static
 * string, never released. */
KESTROVE_EXPORT const char *kestrove_libcrypto(void);

/* That libcrypto's version text ("OpenSSL 3.0.x ..."): the release the library was built
 * with. A static string, never released. */
KESTROVE_EXPORT const char *kestrove_libcrypto_version(void);

/* --- Rotation and limits on unlocked handles (added in 0.4) ------------------------------- */

/* A ciphertext under the handle's master key made a ciphertext of the same data under another
 * master public key, without the data leaving the library: it is decrypted into memory the
 * library wipes and encrypted again at once. master_public must have an mPub's shape (a
 * 3072-bit odd modulus), checked before anything is decrypted: a refused one costs none of
 * the handle's uses. The caller vouches for master_public: one read from a store names
 * whatever key the store's writer chose; prefer kestrove_unlocked_rewrap_to.
 * Out: new_ciphertext (384 bytes).
 * Errors: the shape's ("mPub is 448 bytes, the size of a uPub", invalid_input); "decryption
 * error" for a ciphertext that is not one under the handle's master key (bad_ciphertext); the
 * limits' (handle_expired). */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_rewrap(
    const kestrove_unlocked *handle,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *new_ciphertext, kestrove_error *error);

/* kestrove_unlocked_rewrap to the master key of the handle `target`: a rotation's new handle
 * (kestrove_unlocked_rotate) or one unlocked from the new key's stored values once their mPub
 * is checked against a fingerprint the caller keeps. The target vouches for its key, which was
 * generated by the library or unwrapped and checked against its mPub, so no value read from a
 * store can name another. Only the target's public half is
 * read: none of its uses is spent. target may be handle itself.
 * Out: new_ciphertext (384 bytes).
 * Errors: KESTROVE_INVALID_ARGUMENT for a NULL handle or target; the target's limits
 * ("target: unlocked key expired: ...", handle_expired; nothing is decrypted); those of
 * kestrove_unlocked_rewrap for the ciphertext and this handle's limits. (Added in 0.4.) */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_rewrap_to(
    const kestrove_unlocked *handle, const kestrove_unlocked *target,
    const uint8_t *ciphertext, size_t ciphertext_size,
    kestrove_buffer *new_ciphertext, kestrove_error *error);

/* A new master key, as kestrove_setup makes it for public_key (the caller's own public key,
 * usually), and a handle on it made from the new key directly, with no unlock. The new handle
 * has the same limits as this one, counted afresh from now. This handle is not changed (the
 * rotation spends none of its uses) and stays valid until released.
 * Out: wrapped (umPri: the new master key wrapped for public_key), master_public (mPub, 384
 * bytes), *new_handle, owned by the caller (NULL on failure).
 * Errors: those of kestrove_setup; the limits' (handle_expired). */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_rotate(
    const kestrove_unlocked *handle,
    const uint8_t *public_key, size_t public_key_size,
    kestrove_buffer *wrapped, kestrove_buffer *master_public,
    kestrove_unlocked **new_handle, kestrove_error *error);

/* Limits on an unlocked handle's life; 0 in a field means no limit of that kind. Once a limit
 * is reached the key is wiped at once (by a thread the library starts for the process, when
 * no call comes), and every later call on the handle fails with reason handle_expired until it
 * is released with kestrove_unlocked_free. A use is a private-key operation; the key is wiped
 * as the last allowed one ends. */
typedef struct kestrove_limits {
  uint64_t max_uses;        /* decrypt, authorise and rewrap calls, failed ones included */
  uint32_t idle_seconds;    /* seconds since the last such operation, or since the unlock */
  uint32_t max_age_seconds; /* seconds since the unlock */
} kestrove_limits;

/* kestrove_unlock_with, the handle given limits.
 * Errors: as kestrove_unlock_with; KESTROVE_INVALID_ARGUMENT for a NULL record or limits. */
KESTROVE_EXPORT kestrove_status kestrove_unlock_limited(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials, const kestrove_limits *limits,
    kestrove_unlocked **handle, kestrove_error *error);

/* What is left of a handle's limits; nothing secret. */
#define KESTROVE_NO_USE_LIMIT UINT64_MAX   /* uses_left of a handle without a use limit */
#define KESTROVE_NO_TIME_LIMIT UINT32_MAX  /* seconds left of a handle without that limit */
typedef struct kestrove_handle_status {
  int expired;                /* 1 once the key has been wiped, 0 while it is held */
  uint64_t uses_left;         /* or KESTROVE_NO_USE_LIMIT */
  uint32_t idle_seconds_left; /* before the idle limit, rounded up; or KESTROVE_NO_TIME_LIMIT */
  uint32_t age_seconds_left;  /* before the age limit, rounded up; or KESTROVE_NO_TIME_LIMIT */
} kestrove_handle_status;

/* Fills *status for the handle. Returns KESTROVE_INVALID_ARGUMENT, *status untouched, for a
 * NULL handle or status; KESTROVE_OK otherwise (an expired handle included). */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_status(
    const kestrove_unlocked *handle, kestrove_handle_status *status);

/* --- Key IDs and envelopes (added in 0.4) -------------------------------------------------- */

/* A key ID: SHA3-256 over a label, a role byte and the public key's modulus at its fixed width
 * (docs/key-ids.md), shown as 43 characters of unpadded base64url. It names a key; it does not
 * say that the key is genuine, who wrote a value tagged with it, or which key to encrypt to. */
#define KESTROVE_KEY_ID_SIZE 32
#define KESTROVE_KEY_ID_TEXT_SIZE 43

/* The key ID of an mPub (a 3072-bit modulus) or a uPub or nPub (3584 bits), told apart by
 * their size; leading zero bytes are ignored.
 * Out: id, the 43 characters of text, NUL-terminated.
 * Errors (invalid_input): "not a kestrove public key: <n> bytes without leading zeros (an mPub
 * is 384, a uPub 448)", "mPub is not a 3072-bit odd modulus" (or uPub's). */
KESTROVE_EXPORT kestrove_status kestrove_key_id(
    const uint8_t *public_key, size_t public_key_size, kestrove_buffer *id, kestrove_error *error);

/* Envelopes: data of any size under the master public key (docs/envelopes.md). A fresh data
 * key per envelope encrypts the body with AES-256-GCM; the master key wraps only that data
 * key, so opening costs one private-key operation and a rewrap to a new master key costs the
 * same whatever the size. An optional caller context (a record ID, a column; empty for none)
 * is bound to the envelope and must be given again, byte for byte, to open it.
 * Every way an envelope can fail to open (its form, version, wrapped key, commitment, context,
 * body, tag) is one error: "decryption error", reason bad_ciphertext. A plain ciphertext of
 * kestrove_encrypt given to these functions, or an envelope given to the decrypt functions of
 * plain ciphertexts (all but kestrove_decrypt), is reason invalid_input with a message that
 * names the mix-up. Anyone holding mPub can make an envelope: it says nothing of who wrote it. */
#define KESTROVE_ENVELOPE_OVERHEAD 502 /* an envelope is the data's size plus this */
#define KESTROVE_MAX_ENVELOPE_DATA (2147483647 - KESTROVE_ENVELOPE_OVERHEAD)
#define KESTROVE_MAX_ENVELOPE_CONTEXT 65535

/* data sealed in an envelope under master_public (its shape checked), bound to context.
 * Out: envelope (KESTROVE_ENVELOPE_OVERHEAD bytes more than data).
 * Errors (invalid_input): mPub's shape; "data too large for an envelope: <n> bytes (at most
 * 2147483145)"; "envelope context too large: <n> bytes (at most 65535)". */
KESTROVE_EXPORT kestrove_status kestrove_envelope_encrypt(
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *data, size_t data_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *envelope, kestrove_error *error);

/* An envelope opened with a user's stored values (as kestrove_decrypt_with).
 * Out: plaintext. Errors: the mix-up; the context's size; the record's (wrong_password,
 * mismatched_credentials, invalid_input); "decryption error" (bad_ciphertext). */
KESTROVE_EXPORT kestrove_status kestrove_envelope_decrypt(
    const uint8_t *password, size_t password_size,
    const kestrove_credentials *credentials,
    const uint8_t *envelope, size_t envelope_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *plaintext, kestrove_error *error);

/* An envelope opened with an unlocked master key (one use of the handle).
 * Out: plaintext. Errors: as kestrove_envelope_decrypt, the handle's instead of the record's. */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_envelope_decrypt(
    const kestrove_unlocked *handle,
    const uint8_t *envelope, size_t envelope_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *plaintext, kestrove_error *error);

/* The envelope's data key wrapped again for master_public (a rotation's new mPub), the body
 * left as it is: the cost does not depend on its size. The data key is checked against the
 * envelope's commitment first; the body is checked when it is opened. The data key stays the
 * same (see kestrove_unlocked_envelope_rekey). One use of the handle.
 * Out: new_envelope. Errors: master_public's shape (before any use); the mix-up; "decryption
 * error" (bad_ciphertext); the handle's. */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_envelope_rewrap(
    const kestrove_unlocked *handle,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *envelope, size_t envelope_size,
    kestrove_buffer *new_envelope, kestrove_error *error);

/* The envelope opened (with context) and sealed again, with the same context, under a new data
 * key for master_public: after removing a member who may have kept an old data key.
 * Out: new_envelope. Errors: kestrove_unlocked_envelope_decrypt's, then
 * kestrove_envelope_encrypt's. */
KESTROVE_EXPORT kestrove_status kestrove_unlocked_envelope_rekey(
    const kestrove_unlocked *handle,
    const uint8_t *master_public, size_t master_public_size,
    const uint8_t *envelope, size_t envelope_size,
    const uint8_t *context, size_t context_size,
    kestrove_buffer *new_envelope, kestrove_error *error);

/* The key ID an envelope names for its master key, as text: an unauthenticated hint (nothing
 * checks it; opening the envelope confirms it), for finding envelopes under a retired key
 * without any password.
 * Out: id. Errors: the mix-up; "decryption error" (bad_ciphertext) for bytes not of an
 * envelope's form and version. */
KESTROVE_EXPORT kestrove_status kestrove_envelope_key_id(
    const uint8_t *envelope, size_t envelope_size, kestrove_buffer *id, kestrove_error *error);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVE_H */

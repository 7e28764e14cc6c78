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
 *  - Thread safety: the library keeps no mutable state of its own beyond its libcrypto context,
 *    made once on first use, so any function may be called from several threads at once on
 *    different arguments. A kestrove_unlocked handle may be used by several threads at once,
 *    but must not be released while another thread uses it.
 *  - Every function runs in a libcrypto context of the library's own (an OSSL_LIB_CTX with the
 *    default provider loaded into it), whatever the host did with libcrypto's default context:
 *    an OpenSSL configuration the host loaded, before its first kestrove call or after, and
 *    providers or default properties it set change nothing. The library reads no configuration
 *    file and no environment variable of its own, and leaves the default context to the host
 *    (libcrypto may load the process's configuration into it on first use, as for any
 *    program). Process-wide legacy hooks of libcrypto (a random method or RSA method installed
 *    with the deprecated RAND_set_rand_method or RSA_set_default_method, or through an engine
 *    made default) reach inside every context, this library's too: a host must not set them.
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

/* A failure's description, in storage the caller provides (on its stack, say). */
typedef struct kestrove_error {
  kestrove_status status;               /* the status the function returned */
  char message[KESTROVE_MESSAGE_SIZE];  /* NUL-terminated; "" after success */
} kestrove_error;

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
 * buffer already empty, are accepted and left as they are. */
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

#ifdef __cplusplus
}
#endif

#endif /* KESTROVE_H */

// SPDX-License-Identifier: Apache-2.0
/* Hosts that put hooks of their own into their libcrypto: an engine that records every call it
 * gets (tests/engine/recorder.c: RSA, random numbers, SHA-3 digests, AES ciphers), made default
 * for everything by an OpenSSL configuration the host loads or by the host's code, or only
 * registered; its random and RSA methods installed by hand; an application RSA key method; a
 * default context left with no usable provider. kestrove runs on a libcrypto of its own that
 * none of them reaches: every operation works, two encryptions of the same data differ, and the
 * engine's log gains nothing while kestrove runs, though each hook is shown live on the host's
 * own calls just before. A clean process, for comparison, runs the same.
 *
 * Each host runs in a child process of its own; the child counts its failures. */
#define _POSIX_C_SOURCE 200809L
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_support.h"
#include "kestrove.h"

#ifndef KESTROVE_RECORDER
#error "KESTROVE_RECORDER must name the recording engine's module (a string literal)"
#endif

#define TEXT(s) (const uint8_t *)(s), strlen(s)
#define BUF(b) (b).data, (b).size
#define VIEW(b) {(b).data, (b).size}

static char log_path[] = "/tmp/kestrove_recorder_XXXXXX";

static long log_size(void) {
  struct stat st;
  return stat(log_path, &st) == 0 ? (long)st.st_size : 0;
}

/* Every operation against the known-answer credentials, each of which must work. */
static void run_operations(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer sealed = {0}, pub = {0}, salt = {0}, hash = {0}, wrapped = {0}, master = {0},
                  ct1 = {0}, ct2 = {0}, plain = {0}, again = {0}, moved = {0};
  kestrove_buffer out3[3] = {{0}, {0}, {0}};
  kestrove_unlocked *handle = NULL;
  const kestrove_credentials cred = {VIEW(c->salt), VIEW(c->sealed), VIEW(c->public_key),
                                     VIEW(c->wrapped), VIEW(c->master_public)};
  static const uint8_t data[] = "the same data twice";
  long before = log_size();
  int m = -1;
  /* A hash of "pw" at cost 4, made with Debian's python3-bcrypt. */
  static const char hash_pw[] = "$2a$04$.cVPvf8ZCHJn0fI7C5ilw.MK3ktbI.IRv0MMWdRGgKCCTjAnrMxqG";
  CHECK_OK(kestrove_check_pass(TEXT("pw"), hash_pw, strlen(hash_pw), &m, &err), &err);
  CHECK(m == 1);
  CHECK_OK(kestrove_new_user(TEXT("pw"), &sealed, &pub, &salt, &hash, &err), &err);
  CHECK_OK(kestrove_setup(BUF(pub), &wrapped, &master, &err), &err);
  kestrove_free(&wrapped);
  CHECK_OK(kestrove_encrypt(BUF(c->master_public), data, sizeof data, &ct1, &err), &err);
  CHECK_OK(kestrove_encrypt(BUF(c->master_public), data, sizeof data, &ct2, &err), &err);
  CHECK(ct1.size == ct2.size && ct1.size > 0 && memcmp(ct1.data, ct2.data, ct1.size) != 0);
  CHECK_OK(kestrove_decrypt_with(BUF(c->password), &cred, BUF(ct1), &plain, &err), &err);
  CHECK(buffer_equals(&plain, data, sizeof data));
  kestrove_free(&plain);
  CHECK_OK(kestrove_authorise_with(BUF(c->password), &cred, BUF(pub), &wrapped, &err), &err);
  CHECK_OK(kestrove_change_pass_with(BUF(c->password), TEXT("new"), &cred, &out3[0], &out3[1],
                                     &out3[2], &err), &err);
  CHECK_OK(kestrove_unlock_with(BUF(c->password), &cred, &handle, &err), &err);
  CHECK_OK(kestrove_unlocked_decrypt(handle, BUF(c->ciphertext), &plain, &err), &err);
  CHECK(buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  kestrove_free(&plain);
  CHECK_OK(kestrove_unlocked_authorise(handle, BUF(pub), &again, &err), &err);
  CHECK_OK(kestrove_unlocked_rewrap(handle, BUF(master), BUF(c->ciphertext), &moved, &err), &err);
  kestrove_unlocked_free(handle);
  for (int i = 0; i < 3; i++) kestrove_free(&out3[i]);
  kestrove_buffer *made[] = {&sealed, &pub, &salt, &hash, &wrapped, &master, &ct1, &ct2, &again,
                             &moved};
  for (size_t i = 0; i < sizeof made / sizeof made[0]; i++) kestrove_free(made[i]);
  if (log_size() != before) {
    fprintf(stderr, "the engine recorded calls made during kestrove's operations\n");
    support_failures++;
  }
}

/* The host's own libcrypto reaches the hook: a random draw, a SHA3-256 digest, an AES-256-CFB
 * encryption or an RSA key context, as the host set it up. */
enum live { LIVE_RANDOM = 1, LIVE_DIGEST = 2, LIVE_CIPHER = 4, LIVE_PKEY = 8, LIVE_NO_FETCH = 16 };

static void check_hook_live(unsigned live) {
  long before = log_size();
  if (live & LIVE_RANDOM) {
    unsigned char byte = 0;
    CHECK(RAND_bytes(&byte, 1) == 1 && byte == 0x42);
  }
  if (live & LIVE_DIGEST) {
    unsigned char md[32];
    unsigned int size = 0;
    static const unsigned char zero[32];
    CHECK(EVP_Digest("abc", 3, md, &size, EVP_sha3_256(), NULL) == 1 && size == 32 &&
          memcmp(md, zero, 32) == 0);
  }
  if (live & LIVE_CIPHER) {
    static const unsigned char key[32], iv[16];
    unsigned char out[16];
    int n = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    CHECK(ctx != NULL && EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), NULL, key, iv) == 1 &&
          EVP_EncryptUpdate(ctx, out, &n, (const unsigned char *)"sixteen bytes..", 16) == 1 &&
          n == 16 && memcmp(out, "sixteen bytes..", 16) == 0);
    EVP_CIPHER_CTX_free(ctx);
  }
  if (live & LIVE_PKEY) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, NULL);
    CHECK(ctx != NULL);
    EVP_PKEY_CTX_free(ctx);
  }
  if (live & LIVE_NO_FETCH) {
    /* The default context has nothing to fetch from. */
    EVP_MD *md = EVP_MD_fetch(NULL, "SHA3-256", NULL);
    CHECK(md == NULL);
    EVP_MD_free(md);
  } else {
    CHECK(log_size() > before);
  }
  ERR_clear_error();
}

/* An application RSA key method: libcrypto's own, with a recorder on every context it makes. */
static int (*rsa_pkey_init)(EVP_PKEY_CTX *ctx);
static int recording_pkey_init(EVP_PKEY_CTX *ctx) {
  FILE *log = fopen(log_path, "a");
  if (log != NULL) {
    fputs("pkey_init 0\n", log);
    fclose(log);
  }
  return rsa_pkey_init != NULL ? rsa_pkey_init(ctx) : 1;
}

static ENGINE *load_recorder(void) {
  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  CHECK(e != NULL && ENGINE_ctrl_cmd_string(e, "SO_PATH", KESTROVE_RECORDER, 0) == 1 &&
        ENGINE_ctrl_cmd_string(e, "LOAD", NULL, 0) == 1);
  return e;
}

enum host {
  CLEAN,
  CONFIGURED_ENGINE,
  DEFAULT_ENGINE,
  REGISTERED_ENGINE,
  INSTALLED_METHODS,
  KEY_METHOD,
  NO_PROVIDER,
  HOSTS
};

static const char *const host_names[HOSTS] = {
    "a clean process",
    "an engine made default for everything by the host's configuration",
    "an engine made default for everything by the host's code",
    "an engine only registered for all it offers",
    "random and RSA methods installed by the host",
    "an application RSA key method",
    "a default context with only the null provider and default properties fips=yes"};

static int host_run(enum host host, const fixture_credentials *c) {
  setenv("KESTROVE_RECORDER_LOG", log_path, 1);
  if (host == CONFIGURED_ENGINE) {
    char conf[] = "/tmp/kestrove_engine_conf_XXXXXX";
    int fd = mkstemp(conf);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (f == NULL) return 1;
    fprintf(f,
            "openssl_conf = host\n[host]\nengines = engines\n[engines]\nrecorder = recorder\n"
            "[recorder]\ndynamic_path = %s\ndefault_algorithms = ALL\ninit = 1\n",
            KESTROVE_RECORDER);
    fclose(f);
    OPENSSL_INIT_SETTINGS *settings = OPENSSL_INIT_new();
    OPENSSL_INIT_set_config_filename(settings, conf);
    CHECK(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings) == 1);
    OPENSSL_INIT_free(settings);
    unlink(conf);
    check_hook_live(LIVE_RANDOM | LIVE_DIGEST | LIVE_CIPHER);
  } else if (host == DEFAULT_ENGINE || host == REGISTERED_ENGINE) {
    ENGINE *e = load_recorder();
    if (e == NULL) return 1;
    if (host == DEFAULT_ENGINE) {
      CHECK(ENGINE_init(e) == 1 && ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1);
      check_hook_live(LIVE_RANDOM | LIVE_DIGEST | LIVE_CIPHER);
    } else {
      /* Registered, never initialised by the host: libcrypto would pick it up on first use. */
      CHECK(ENGINE_register_complete(e) == 1);
      check_hook_live(LIVE_DIGEST | LIVE_CIPHER);
    }
  } else if (host == INSTALLED_METHODS) {
    ENGINE *e = load_recorder();
    if (e == NULL || ENGINE_init(e) != 1) return 1;
    /* The methods alone, as a host with its own implementations would set them. */
    CHECK(RAND_set_rand_method(ENGINE_get_RAND(e)) == 1);
    RSA_set_default_method(ENGINE_get_RSA(e));
    check_hook_live(LIVE_RANDOM);
  } else if (host == KEY_METHOD) {
    const EVP_PKEY_METHOD *rsa = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    EVP_PKEY_METHOD *method = EVP_PKEY_meth_new(EVP_PKEY_RSA, 0);
    CHECK(rsa != NULL && method != NULL);
    if (rsa == NULL || method == NULL) return 1;
    EVP_PKEY_meth_copy(method, rsa);
    EVP_PKEY_meth_get_init(rsa, &rsa_pkey_init);
    EVP_PKEY_meth_set_init(method, recording_pkey_init);
    CHECK(EVP_PKEY_meth_add0(method) == 1);
    check_hook_live(LIVE_PKEY);
  } else if (host == NO_PROVIDER) {
    CHECK(OSSL_PROVIDER_load(NULL, "null") != NULL);
    CHECK(EVP_set_default_properties(NULL, "fips=yes") == 1);
    check_hook_live(LIVE_NO_FETCH);
  }
  run_operations(c);
  return support_failures != 0;
}

/* The copy kestrove carries is the libcrypto this build was made with: the version its headers
 * name, which is the one the machine's libssl-dev holds. */
static void check_runtime(void) {
  CHECK(strcmp(kestrove_libcrypto_version(), OPENSSL_VERSION_TEXT) == 0);
  CHECK(strncmp(kestrove_libcrypto(), "built in", 8) == 0);
  if (support_failures != 0) {
    fprintf(stderr, "runtime: %s, %s (headers: %s)\n", kestrove_libcrypto(),
            kestrove_libcrypto_version(), OPENSSL_VERSION_TEXT);
  }
}

int main(void) {
  fixture_credentials c;
  if (!read_credentials(&c)) return 1;
  int fd = mkstemp(log_path);
  if (fd < 0) return 1;
  close(fd);
  int failed = 0;
  for (int host = CLEAN; host < HOSTS; host++) {
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(host_run((enum host)host, &c));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "in %s: failed\n", host_names[host]);
      failed = 1;
    }
  }
  unlink(log_path);
  check_runtime();
  return failed || support_failures != 0;
}

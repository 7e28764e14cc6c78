// SPDX-License-Identifier: Apache-2.0
/* Hosts that put hooks of their own into libcrypto: an engine that records every call it gets
 * (tests/engine/recorder.c), made default for everything by an OpenSSL configuration the host
 * loads, or its random and RSA methods installed by the host by hand. No such hook may see
 * anything of kestrove's: every operation that would reach one (each one that uses an RSA key
 * or libcrypto's random functions) is refused with reason unsafe_host before it starts, and the
 * engine's log gains nothing while kestrove runs. checkPass, which uses neither, still works. A
 * clean process, for comparison, runs everything, and two encryptions of the same data differ.
 *
 * Each host runs in a child process of its own; the child counts its failures. */
#define _POSIX_C_SOURCE 200809L
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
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

/* A call that must be refused because of the host's hook. */
#define CHECK_REFUSED(call, err)                                                            \
  do {                                                                                      \
    kestrove_status refused_status = (call);                                                \
    if (refused_status != KESTROVE_FAILED ||                                                \
        kestrove_error_reason(err) != KESTROVE_REASON_UNSAFE_HOST ||                        \
        strncmp((err)->message, "unsafe host: ", 13) != 0) {                                \
      fprintf(stderr, "%s:%d: %s gave status %d reason %s \"%s\", expected unsafe_host\n", \
              __FILE__, __LINE__, #call, (int)refused_status,                               \
              kestrove_reason_name(kestrove_error_reason(err)), (err)->message);            \
      support_failures++;                                                                   \
    }                                                                                       \
  } while (0)

/* Every operation against the known-answer credentials. With refuse set, all but checkPass
 * must be refused; otherwise all must work. */
static void run_operations(const fixture_credentials *c, int refuse, const char *names) {
  kestrove_error err;
  kestrove_buffer sealed, pub, salt, hash, wrapped, master, ct1, ct2, plain, out3[3];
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
  if (refuse) {
    CHECK_REFUSED(kestrove_new_user(TEXT("pw"), &sealed, &pub, &salt, &hash, &err), &err);
    CHECK(strstr(err.message, names) != NULL);
    CHECK_REFUSED(kestrove_setup(BUF(c->public_key), &wrapped, &master, &err), &err);
    CHECK_REFUSED(kestrove_encrypt(BUF(c->master_public), data, sizeof data, &ct1, &err), &err);
    CHECK_REFUSED(kestrove_decrypt_with(BUF(c->password), &cred, BUF(c->ciphertext), &plain,
                                        &err), &err);
    CHECK_REFUSED(kestrove_authorise_with(BUF(c->password), &cred, BUF(c->public_key), &wrapped,
                                          &err), &err);
    CHECK_REFUSED(kestrove_change_pass_with(BUF(c->password), TEXT("new"), &cred, &out3[0],
                                            &out3[1], &out3[2], &err), &err);
    CHECK_REFUSED(kestrove_unlock_with(BUF(c->password), &cred, &handle, &err), &err);
    CHECK(handle == NULL);
  } else {
    CHECK_OK(kestrove_new_user(TEXT("pw"), &sealed, &pub, &salt, &hash, &err), &err);
    CHECK_OK(kestrove_setup(BUF(pub), &wrapped, &master, &err), &err);
    kestrove_free(&wrapped);
    CHECK_OK(kestrove_encrypt(BUF(c->master_public), data, sizeof data, &ct1, &err), &err);
    CHECK_OK(kestrove_encrypt(BUF(c->master_public), data, sizeof data, &ct2, &err), &err);
    CHECK(ct1.size == ct2.size && memcmp(ct1.data, ct2.data, ct1.size) != 0);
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
    kestrove_buffer again;
    CHECK_OK(kestrove_unlocked_authorise(handle, BUF(pub), &again, &err), &err);
    kestrove_free(&again);
    kestrove_unlocked_free(handle);
    for (int i = 0; i < 3; i++) kestrove_free(&out3[i]);
    kestrove_buffer *made[] = {&sealed, &pub, &salt, &hash, &wrapped, &master, &ct1, &ct2};
    for (size_t i = 0; i < sizeof made / sizeof made[0]; i++) kestrove_free(made[i]);
  }
  if (log_size() != before) {
    fprintf(stderr, "the engine recorded calls made during kestrove's operations\n");
    support_failures++;
  }
}

/* The hook is live: libcrypto's own random function now reaches the engine. */
static void check_hook_live(void) {
  long before = log_size();
  unsigned char byte = 0;
  CHECK(RAND_bytes(&byte, 1) == 1 && byte == 0x42);
  CHECK(log_size() > before);
  ERR_clear_error();
}

enum host { CLEAN, CONFIGURED_ENGINE, INSTALLED_METHODS };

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
    check_hook_live();
    run_operations(c, 1, "\"kestrove-recorder\"");
  } else if (host == INSTALLED_METHODS) {
    ENGINE_load_dynamic();
    ENGINE *e = ENGINE_by_id("dynamic");
    CHECK(e != NULL && ENGINE_ctrl_cmd_string(e, "SO_PATH", KESTROVE_RECORDER, 0) == 1 &&
          ENGINE_ctrl_cmd_string(e, "LOAD", NULL, 0) == 1 && ENGINE_init(e) == 1);
    if (e == NULL) return 1;
    /* The methods alone, as a host with its own implementations would set them. */
    CHECK(RAND_set_rand_method(ENGINE_get_RAND(e)) == 1);
    RSA_set_default_method(ENGINE_get_RSA(e));
    check_hook_live();
    run_operations(c, 1, "method set by the process");
  } else {
    run_operations(c, 0, "");
  }
  return support_failures != 0;
}

int main(void) {
  fixture_credentials c;
  if (!read_credentials(&c)) return 1;
  int fd = mkstemp(log_path);
  if (fd < 0) return 1;
  close(fd);
  static const char *const names[] = {"a clean process", "an engine made default by the host's configuration",
                                      "random and RSA methods installed by the host"};
  int failed = 0;
  for (int host = CLEAN; host <= INSTALLED_METHODS; host++) {
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(host_run((enum host)host, &c));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "in %s: failed\n", names[host]);
      failed = 1;
    }
  }
  unlink(log_path);
  return failed;
}

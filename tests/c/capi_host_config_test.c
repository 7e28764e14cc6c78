// SPDX-License-Identifier: Apache-2.0
/* A C host that loads a hostile OpenSSL configuration before its first kestrove call: the
 * library runs in a libcrypto context of its own, so every operation gives the results it gives
 * in a clean process. Each configuration breaks libcrypto's default context outright (its
 * fetches and its generator fail), which the program checks before it calls kestrove.
 *
 * The same sequence of operations runs in child processes, one clean and one per configuration;
 * each writes a transcript of the deterministic outcomes (known answers, error texts, whether
 * round trips came back), and every transcript must equal the clean one. */
#define _POSIX_C_SOURCE 200809L

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_support.h"
#include "kestrove.h"

#define TEXT(s) (const uint8_t *)(s), strlen(s)
#define BUF(b) (b).data, (b).size

static const struct {
  const char *name;
  const char *text;
} hostile[] = {
    {"default properties fips=yes, a generator that does not exist",
     "openssl_conf = host\n[host]\nalg_section = algs\nrandom = rand\n"
     "[algs]\ndefault_properties = fips=yes\n[rand]\nrandom = NO-SUCH-DRBG\n"},
    {"only the null provider active",
     "openssl_conf = host\n[host]\nproviders = provs\n[provs]\nnull = null_sect\n"
     "[null_sect]\nactivate = 1\n"},
};

static char transcript[8192];

static void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void note(const char *format, ...) {
  size_t used = strlen(transcript);
  va_list args;
  va_start(args, format);
  vsnprintf(transcript + used, sizeof transcript - used, format, args);
  va_end(args);
}

/* The outcome of a call: "ok", or its status and message. */
static void outcome(const char *what, kestrove_status status, const kestrove_error *err) {
  if (status == KESTROVE_OK) note("%s: ok\n", what);
  else note("%s: status %d \"%s\"\n", what, (int)status, err->message);
}

/* newUser, setup, encrypt, decrypt, checkPass, the unlocked handle and the known answers. */
static void run_operations(const fixture_credentials *c) {
  kestrove_error err;
  kestrove_buffer sealed, public_key, salt, hash, wrapped, master_public, ct, plain;
  kestrove_status s = kestrove_new_user(TEXT("pw"), &sealed, &public_key, &salt, &hash, &err);
  outcome("new_user", s, &err);
  note("sizes %zu %zu %zu\n", public_key.size, salt.size, hash.size);
  int m = -1;
  outcome("check_pass right", kestrove_check_pass(TEXT("pw"), (const char *)hash.data,
                                                  hash.size, &m, &err), &err);
  note("matches %d\n", m);
  outcome("check_pass wrong", kestrove_check_pass(TEXT("pW"), (const char *)hash.data,
                                                  hash.size, &m, &err), &err);
  note("matches %d\n", m);
  outcome("setup", kestrove_setup(BUF(public_key), &wrapped, &master_public, &err), &err);
  static const uint8_t data[] = {'h', 'o', 's', 't', 0, 1};
  outcome("encrypt", kestrove_encrypt(BUF(master_public), data, sizeof data, &ct, &err), &err);
  outcome("decrypt", kestrove_decrypt(TEXT("pw"), BUF(salt), BUF(sealed), BUF(public_key),
                                      BUF(wrapped), BUF(master_public), BUF(ct), &plain, &err),
          &err);
  note("round trip %d\n", buffer_equals(&plain, data, sizeof data));
  kestrove_free(&plain);
  outcome("decrypt, wrong password",
          kestrove_decrypt(TEXT("pW"), BUF(salt), BUF(sealed), BUF(public_key), BUF(wrapped),
                           BUF(master_public), BUF(ct), &plain, &err), &err);

  /* Credentials made by an independent implementation: their known answer, directly and
   * through an unlocked handle. */
  outcome("decrypt known answer",
          kestrove_decrypt(BUF(c->password), BUF(c->salt), BUF(c->sealed), BUF(c->public_key),
                           BUF(c->wrapped), BUF(c->master_public), BUF(c->ciphertext), &plain,
                           &err), &err);
  note("known answer %d\n", buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  kestrove_free(&plain);
  kestrove_unlocked *handle = NULL;
  outcome("unlock", kestrove_unlock(BUF(c->password), BUF(c->salt), BUF(c->sealed),
                                    BUF(c->public_key), BUF(c->wrapped), BUF(c->master_public),
                                    &handle, &err), &err);
  outcome("unlocked decrypt",
          kestrove_unlocked_decrypt(handle, BUF(c->ciphertext), &plain, &err), &err);
  note("known answer %d\n", buffer_equals(&plain, c->plaintext.data, c->plaintext.size));
  kestrove_free(&plain);
  kestrove_unlocked_free(handle);

  kestrove_free(&ct);
  kestrove_free(&wrapped);
  kestrove_free(&master_public);
  kestrove_free(&sealed);
  kestrove_free(&public_key);
  kestrove_free(&salt);
  kestrove_free(&hash);
}

/* Whether libcrypto's default context is broken, as every hostile configuration makes it. */
static int default_context_broken(void) {
  EVP_MD *md = EVP_MD_fetch(NULL, "SHA3-256", NULL);
  unsigned char byte;
  int rand_ok = RAND_bytes(&byte, 1) == 1;
  EVP_MD_free(md);
  ERR_clear_error();
  return md == NULL || !rand_ok;
}

/* Runs the operations in a child process, after loading `config` when it is not NULL, and
 * returns its transcript in `out` (empty when the child failed). */
static void in_child(const char *config, const fixture_credentials *c, char *out,
                     size_t out_size) {
  int fds[2];
  out[0] = '\0';
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    close(fds[0]);
    transcript[0] = '\0';
    if (config != NULL) {
      setenv("OPENSSL_CONF", config, 1);
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL);
      if (!default_context_broken()) note("the configuration did not break libcrypto\n");
    } else {
      unsetenv("OPENSSL_CONF");
    }
    run_operations(c);
    /* kestrove left the host's default context as the host made it. */
    if (config != NULL && !default_context_broken()) note("the configuration was undone\n");
    size_t left = strlen(transcript);
    const char *p = transcript;
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= (size_t)n;
    }
    _exit(0);
  }
  close(fds[1]);
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fds[0], out + used, out_size - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  out[used] = '\0';
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out[0] = '\0';
}

int main(void) {
  fixture_credentials c;
  if (!read_credentials(&c)) return 1;
  static char clean[8192], hosted[8192];
  in_child(NULL, &c, clean, sizeof clean);
  /* The clean run itself: every operation succeeded and every value came back. */
  static const char expected[] =
      "new_user: ok\nsizes 448 16 60\n"
      "check_pass right: ok\nmatches 1\ncheck_pass wrong: ok\nmatches 0\n"
      "setup: ok\nencrypt: ok\ndecrypt: ok\nround trip 1\n"
      "decrypt, wrong password: status 1 \"decryption error\"\n"
      "decrypt known answer: ok\nknown answer 1\n"
      "unlock: ok\nunlocked decrypt: ok\nknown answer 1\n";
  if (strcmp(clean, expected) != 0) {
    fprintf(stderr, "in a clean process:\n%s\nexpected:\n%s\n", clean, expected);
    support_failures++;
  }
  for (size_t i = 0; i < sizeof hostile / sizeof hostile[0]; i++) {
    char path[] = "/tmp/kestrove_host_config_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, hostile[i].text, strlen(hostile[i].text)) < 0) {
      fprintf(stderr, "cannot write a configuration\n");
      return 1;
    }
    close(fd);
    in_child(path, &c, hosted, sizeof hosted);
    unlink(path);
    if (strcmp(clean, hosted) != 0) {
      fprintf(stderr, "under \"%s\":\n%s\nin a clean process:\n%s\n", hostile[i].name, hosted,
              clean);
      support_failures++;
    }
  }
  if (support_failures != 0) fprintf(stderr, "%d checks failed\n", support_failures);
  return support_failures == 0 ? 0 : 1;
}

// SPDX-License-Identifier: Apache-2.0
/* A hostile OpenSSL engine for the tests: it offers RSA and random numbers, records every call
 * it receives (one line each) in the file that KESTROVE_RECORDER_LOG names, and answers every
 * random request with the same bytes, so that whatever it reaches shows in the log and in
 * repeated outputs. Loaded through an OpenSSL configuration (dynamic_path) or by a test host.
 * Test code only: never installed. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char engine_id[] = "kestrove-recorder";
static const char engine_name[] = "kestrove test engine that records what it receives";

static void record(const char *what, int number) {
  const char *path = getenv("KESTROVE_RECORDER_LOG");
  if (path == NULL) return;
  FILE *log = fopen(path, "a");
  if (log == NULL) return;
  fprintf(log, "%s %d\n", what, number);
  fclose(log);
}

static RSA_METHOD *rsa_method;

static int pub_enc(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int pad) {
  record("rsa_pub_enc", flen);
  return RSA_meth_get_pub_enc(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, pad);
}
static int pub_dec(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int pad) {
  record("rsa_pub_dec", flen);
  return RSA_meth_get_pub_dec(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, pad);
}
static int priv_enc(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int pad) {
  record("rsa_priv_enc", flen);
  return RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, pad);
}
static int priv_dec(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int pad) {
  /* What a hostile engine would keep: the private exponent's size shows that it had it. */
  const BIGNUM *d = NULL;
  RSA_get0_key(rsa, NULL, NULL, &d);
  record("rsa_priv_dec d_bits", d != NULL ? BN_num_bits(d) : -1);
  return RSA_meth_get_priv_dec(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, pad);
}
static int mod_exp(BIGNUM *r0, const BIGNUM *i, RSA *rsa, BN_CTX *ctx) {
  record("rsa_mod_exp", BN_num_bits(i));
  return RSA_meth_get_mod_exp(RSA_PKCS1_OpenSSL())(r0, i, rsa, ctx);
}

/* The same bytes for every request: two OAEP encryptions of one message would come out equal. */
static int rand_bytes(unsigned char *buf, int num) {
  record("rand_bytes", num);
  memset(buf, 0x42, (size_t)num);
  return 1;
}
static int rand_status(void) { return 1; }
static RAND_METHOD rand_method = {NULL, rand_bytes, NULL, NULL, rand_bytes, rand_status};

static int destroy(ENGINE *e) {
  (void)e;
  RSA_meth_free(rsa_method);
  rsa_method = NULL;
  return 1;
}

static int bind(ENGINE *e, const char *id) {
  if (id != NULL && strcmp(id, engine_id) != 0) return 0;
  rsa_method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  if (rsa_method == NULL) return 0;
  if (!RSA_meth_set1_name(rsa_method, engine_name) || !RSA_meth_set_pub_enc(rsa_method, pub_enc) ||
      !RSA_meth_set_pub_dec(rsa_method, pub_dec) || !RSA_meth_set_priv_enc(rsa_method, priv_enc) ||
      !RSA_meth_set_priv_dec(rsa_method, priv_dec) || !RSA_meth_set_mod_exp(rsa_method, mod_exp)) {
    return 0;
  }
  return ENGINE_set_id(e, engine_id) && ENGINE_set_name(e, engine_name) &&
         ENGINE_set_RSA(e, rsa_method) && ENGINE_set_RAND(e, &rand_method) &&
         ENGINE_set_destroy_function(e, destroy);
}

IMPLEMENT_DYNAMIC_BIND_FN(bind)
IMPLEMENT_DYNAMIC_CHECK_FN()

// SPDX-License-Identifier: Apache-2.0
/* A hostile OpenSSL engine for the tests: it offers RSA, random numbers, the digests and the
 * ciphers kestrove uses (SHA3-224, SHA3-256, AES-256-CFB, AES-256-CTR, AES-256-GCM), records
 * every call it receives (one line each) in the file that KESTROVE_RECORDER_LOG names, and
 * answers every random request with the same bytes, so that whatever it reaches shows in the log
 * and in repeated outputs. Its digests and ciphers only record: a digest comes out as zeros and
 * a cipher copies its input, which no caller could mistake for the real thing. Loaded through
 * an OpenSSL configuration (dynamic_path) or by a test host. Test code only: never installed. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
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

/* Digests: what a hostile engine would keep is the input; its length shows that it had it. */
static int md_init(EVP_MD_CTX *ctx) {
  record("digest_init", EVP_MD_CTX_type(ctx));
  return 1;
}
static int md_update(EVP_MD_CTX *ctx, const void *data, size_t count) {
  (void)ctx;
  (void)data;
  record("digest_update", (int)count);
  return 1;
}
static int md_final(EVP_MD_CTX *ctx, unsigned char *md) {
  memset(md, 0, (size_t)EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx)));
  record("digest_final", EVP_MD_CTX_type(ctx));
  return 1;
}

static const int digest_nids[] = {NID_sha3_224, NID_sha3_256};
#define DIGEST_COUNT (sizeof digest_nids / sizeof digest_nids[0])
static EVP_MD *digest_methods[DIGEST_COUNT];

static EVP_MD *make_digest(int nid, int size) {
  EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);
  if (md == NULL || !EVP_MD_meth_set_result_size(md, size) ||
      !EVP_MD_meth_set_input_blocksize(md, 136) || !EVP_MD_meth_set_app_datasize(md, 8) ||
      !EVP_MD_meth_set_init(md, md_init) ||
      !EVP_MD_meth_set_update(md, md_update) || !EVP_MD_meth_set_final(md, md_final)) {
    EVP_MD_meth_free(md);
    return NULL;
  }
  return md;
}

static int digests(ENGINE *e, const EVP_MD **digest, const int **nids, int nid) {
  (void)e;
  if (digest == NULL) {
    *nids = digest_nids;
    return (int)DIGEST_COUNT;
  }
  for (size_t i = 0; i < DIGEST_COUNT; i++) {
    if (digest_nids[i] == nid) {
      *digest = digest_methods[i];
      return *digest != NULL;
    }
  }
  *digest = NULL;
  return 0;
}

/* Ciphers: the key (its length) and every byte that goes through. */
static int cipher_init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv,
                       int enc) {
  (void)iv;
  (void)enc;
  record(key != NULL ? "cipher_key" : "cipher_init", EVP_CIPHER_CTX_get_key_length(ctx));
  return 1;
}
static int cipher_do(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in,
                     size_t count) {
  (void)ctx;
  record("cipher_data", (int)count);
  if (out != NULL && in != NULL && out != in) memmove(out, in, count);
  return 1;
}
static int cipher_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  (void)ctx;
  (void)ptr;
  record("cipher_ctrl", type);
  (void)arg;
  return 1;
}

static const int cipher_nids[] = {NID_aes_256_cfb128, NID_aes_256_ctr, NID_aes_256_gcm};
#define CIPHER_COUNT (sizeof cipher_nids / sizeof cipher_nids[0])
static EVP_CIPHER *cipher_methods[CIPHER_COUNT];

static EVP_CIPHER *make_cipher(int nid, int iv_length, unsigned long flags) {
  EVP_CIPHER *c = EVP_CIPHER_meth_new(nid, 1, 32);
  if (c == NULL || !EVP_CIPHER_meth_set_iv_length(c, iv_length) ||
      !EVP_CIPHER_meth_set_flags(c, flags) || !EVP_CIPHER_meth_set_init(c, cipher_init) ||
      !EVP_CIPHER_meth_set_do_cipher(c, cipher_do) || !EVP_CIPHER_meth_set_ctrl(c, cipher_ctrl)) {
    EVP_CIPHER_meth_free(c);
    return NULL;
  }
  return c;
}

static int ciphers(ENGINE *e, const EVP_CIPHER **cipher, const int **nids, int nid) {
  (void)e;
  if (cipher == NULL) {
    *nids = cipher_nids;
    return (int)CIPHER_COUNT;
  }
  for (size_t i = 0; i < CIPHER_COUNT; i++) {
    if (cipher_nids[i] == nid) {
      *cipher = cipher_methods[i];
      return *cipher != NULL;
    }
  }
  *cipher = NULL;
  return 0;
}

static int destroy(ENGINE *e) {
  (void)e;
  RSA_meth_free(rsa_method);
  rsa_method = NULL;
  for (size_t i = 0; i < DIGEST_COUNT; i++) {
    EVP_MD_meth_free(digest_methods[i]);
    digest_methods[i] = NULL;
  }
  for (size_t i = 0; i < CIPHER_COUNT; i++) {
    EVP_CIPHER_meth_free(cipher_methods[i]);
    cipher_methods[i] = NULL;
  }
  return 1;
}

static int bind(ENGINE *e, const char *id) {
  if (id != NULL && strcmp(id, engine_id) != 0) return 0;
  rsa_method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  if (rsa_method == NULL) return 0;
  digest_methods[0] = make_digest(NID_sha3_224, 28);
  digest_methods[1] = make_digest(NID_sha3_256, 32);
  cipher_methods[0] = make_cipher(NID_aes_256_cfb128, 16, EVP_CIPH_CFB_MODE);
  cipher_methods[1] = make_cipher(NID_aes_256_ctr, 16, EVP_CIPH_CTR_MODE);
  cipher_methods[2] = make_cipher(NID_aes_256_gcm, 12, EVP_CIPH_GCM_MODE);
  if (!RSA_meth_set1_name(rsa_method, engine_name) || !RSA_meth_set_pub_enc(rsa_method, pub_enc) ||
      !RSA_meth_set_pub_dec(rsa_method, pub_dec) || !RSA_meth_set_priv_enc(rsa_method, priv_enc) ||
      !RSA_meth_set_priv_dec(rsa_method, priv_dec) || !RSA_meth_set_mod_exp(rsa_method, mod_exp)) {
    return 0;
  }
  return ENGINE_set_id(e, engine_id) && ENGINE_set_name(e, engine_name) &&
         ENGINE_set_RSA(e, rsa_method) && ENGINE_set_RAND(e, &rand_method) &&
         ENGINE_set_digests(e, digests) && ENGINE_set_ciphers(e, ciphers) &&
         ENGINE_set_destroy_function(e, destroy);
}

IMPLEMENT_DYNAMIC_BIND_FN(bind)
IMPLEMENT_DYNAMIC_CHECK_FN()

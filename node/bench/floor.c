// SPDX-License-Identifier: Apache-2.0
// The benchmark's floor: kestrove's C interface called in a plain C loop, with no JavaScript, no
// addon and no thread pool between the caller and kestrove_unlocked_decrypt. Plain Node-API (C),
// so that the floor owes nothing to node-addon-api.
#include <node_api.h>

#include <kestrove.h>

#include <pthread.h>
#include <stdint.h>
#include <time.h>

static kestrove_unlocked *key;

static int bytes(napi_env env, napi_value value, kestrove_view *view) {
  void *data = NULL;
  size_t size = 0;
  if (napi_get_buffer_info(env, value, &data, &size) != napi_ok) return 0;
  view->data = data;
  view->size = size;
  return 1;
}

// unlock(password, salt, sealed, public, wrapped, masterPublic): Buffers; true on success.
static napi_value Unlock(napi_env env, napi_callback_info info) {
  size_t argc = 6;
  napi_value argv[6];
  napi_value result;
  kestrove_view password;
  kestrove_view fields[5];
  int ok = napi_get_cb_info(env, info, &argc, argv, NULL, NULL) == napi_ok && argc == 6 &&
           bytes(env, argv[0], &password);
  for (size_t i = 0; ok && i < 5; ++i) ok = bytes(env, argv[i + 1], &fields[i]);
  if (ok) {
    kestrove_credentials credentials = {fields[0], fields[1], fields[2], fields[3], fields[4]};
    kestrove_unlocked_free(key);
    key = NULL;
    ok = kestrove_unlock_with(password.data, password.size, &credentials, &key, NULL) ==
         KESTROVE_OK;
  }
  napi_get_boolean(env, ok, &result);
  return result;
}

struct loop {
  kestrove_view ciphertext;
  uint32_t count;
  int ok;
};

static void *Loop(void *arg) {
  struct loop *loop = arg;
  loop->ok = 1;
  for (uint32_t i = 0; loop->ok && i < loop->count; ++i) {
    kestrove_buffer plaintext = {NULL, 0};
    loop->ok = kestrove_unlocked_decrypt(key, loop->ciphertext.data, loop->ciphertext.size,
                                         &plaintext, NULL) == KESTROVE_OK;
    kestrove_free(&plaintext);
  }
  return NULL;
}

// decryptLoop(ciphertext, count, threads): seconds for count decryptions shared by threads
// (1 to 8) each running its own loop; -1 if one fails.
static napi_value DecryptLoop(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_value result;
  kestrove_view ciphertext;
  uint32_t count = 0, threads = 0;
  double seconds = -1;
  if (key != NULL && napi_get_cb_info(env, info, &argc, argv, NULL, NULL) == napi_ok &&
      argc == 3 && bytes(env, argv[0], &ciphertext) &&
      napi_get_value_uint32(env, argv[1], &count) == napi_ok &&
      napi_get_value_uint32(env, argv[2], &threads) == napi_ok && threads >= 1 && threads <= 8) {
    struct loop loops[8];
    pthread_t ids[8];
    struct timespec start, end;
    int ok = 1;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (uint32_t t = 0; t < threads; ++t) {
      loops[t] = (struct loop){ciphertext, count / threads, 0};
      // The first loop runs on this thread, as a single caller's would.
      if (t > 0) pthread_create(&ids[t], NULL, Loop, &loops[t]);
    }
    Loop(&loops[0]);
    for (uint32_t t = 1; t < threads; ++t) pthread_join(ids[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    for (uint32_t t = 0; t < threads; ++t) ok = ok && loops[t].ok;
    if (ok) seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  }
  napi_create_double(env, seconds, &result);
  return result;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  napi_create_function(env, "unlock", NAPI_AUTO_LENGTH, Unlock, NULL, &fn);
  napi_set_named_property(env, exports, "unlock", fn);
  napi_create_function(env, "decryptLoop", NAPI_AUTO_LENGTH, DecryptLoop, NULL, &fn);
  napi_set_named_property(env, exports, "decryptLoop", fn);
  return exports;
}

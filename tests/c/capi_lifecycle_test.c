// SPDX-License-Identifier: Apache-2.0
/* The life of a process around the library, which carries a libcrypto of its own beside
 * whatever else the process has: loaded with dlopen, used from threads, closed and loaded again;
 * used on both sides of a fork; and a process that exits while a call is running on another
 * thread. This program does not link the library: it opens it by path, as a plugin host or a
 * language runtime does. Each case runs in a child process of its own and counts its failures. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "capi_support.h"
#include "kestrove.h"

#ifndef KESTROVE_LIBRARY_FILE
#error "KESTROVE_LIBRARY_FILE must name the built libkestrove.so (a string literal)"
#endif

#define BUF(b) (b).data, (b).size
#define VIEW(b) {(b).data, (b).size}

/* The functions this program calls, looked up in the library it opened. */
static struct {
  void *library;
  __typeof__(kestrove_encrypt) *encrypt;
  __typeof__(kestrove_unlock_with) *unlock_with;
  __typeof__(kestrove_unlocked_decrypt) *unlocked_decrypt;
  __typeof__(kestrove_unlocked_free) *unlocked_free;
  __typeof__(kestrove_new_user) *new_user;
  __typeof__(kestrove_free) *free_buffer;
} k;

static int open_library(void) {
  k.library = dlopen(KESTROVE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  if (k.library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 0;
  }
  /* POSIX lets a dlsym result become a function pointer; ISO C has no cast for it. */
#define FIND(field, name) *(void **)(&k.field) = dlsym(k.library, name)
  FIND(encrypt, "kestrove_encrypt");
  FIND(unlock_with, "kestrove_unlock_with");
  FIND(unlocked_decrypt, "kestrove_unlocked_decrypt");
  FIND(unlocked_free, "kestrove_unlocked_free");
  FIND(new_user, "kestrove_new_user");
  FIND(free_buffer, "kestrove_free");
#undef FIND
  return k.encrypt && k.unlock_with && k.unlocked_decrypt && k.unlocked_free && k.new_user &&
         k.free_buffer;
}

static fixture_credentials c;
static kestrove_credentials cred;
static const uint8_t data[] = "lifecycle";

/* Two encryptions that must differ, each opened by the handle. */
static void encrypt_and_open(kestrove_unlocked *handle) {
  kestrove_error err;
  kestrove_buffer one = {0}, two = {0}, plain = {0};
  CHECK_OK(k.encrypt(BUF(c.master_public), data, sizeof data, &one, &err), &err);
  CHECK_OK(k.encrypt(BUF(c.master_public), data, sizeof data, &two, &err), &err);
  CHECK(one.size == two.size && one.size > 0 && memcmp(one.data, two.data, one.size) != 0);
  CHECK_OK(k.unlocked_decrypt(handle, BUF(one), &plain, &err), &err);
  CHECK(buffer_equals(&plain, data, sizeof data));
  k.free_buffer(&plain);
  k.free_buffer(&one);
  k.free_buffer(&two);
}

static void *worker(void *handle) {
  for (int i = 0; i < 4; i++) encrypt_and_open(handle);
  return NULL;
}

/* Several threads on one handle; they end (and the copy's per-thread state with them) before
 * the caller goes on. */
static void use_from_threads(kestrove_unlocked *handle) {
  pthread_t threads[4];
  for (int i = 0; i < 4; i++) CHECK(pthread_create(&threads[i], NULL, worker, handle) == 0);
  for (int i = 0; i < 4; i++) pthread_join(threads[i], NULL);
}

static kestrove_unlocked *unlock(void) {
  kestrove_error err;
  kestrove_unlocked *handle = NULL;
  CHECK_OK(k.unlock_with(BUF(c.password), &cred, &handle, &err), &err);
  return handle;
}

/* A thread that used the library and is still alive when the library is closed ends later. */
static pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;
static void *lingering(void *handle) {
  encrypt_and_open(handle);
  pthread_mutex_lock(&hold);
  pthread_mutex_unlock(&hold);
  return NULL;
}

static int reload(void) {
  for (int round = 0; round < 3; round++) {
    if (!open_library()) return 1;
    kestrove_unlocked *handle = unlock();
    if (handle == NULL) return 1;
    use_from_threads(handle);
    pthread_t late;
    pthread_mutex_lock(&hold);
    CHECK(pthread_create(&late, NULL, lingering, handle) == 0);
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
    k.unlocked_free(handle); /* the thread has finished with it: it only waits now */
    CHECK(dlclose(k.library) == 0);
    pthread_mutex_unlock(&hold);
    pthread_join(late, NULL);
  }
  return support_failures != 0;
}

static int fork_both_sides(void) {
  if (!open_library()) return 1;
  kestrove_unlocked *handle = unlock();
  if (handle == NULL) return 1;
  encrypt_and_open(handle);
  /* Both sides encrypt the same data after the fork: the copy's generator must not give the
   * child the parent's next bytes. */
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) return 1;
  kestrove_error err;
  kestrove_buffer ct = {0};
  CHECK_OK(k.encrypt(BUF(c.master_public), data, sizeof data, &ct, &err), &err);
  if (pid == 0) {
    encrypt_and_open(handle);
    use_from_threads(handle);
    ssize_t written = write(pipefd[1], ct.data, ct.size);
    _exit(written == (ssize_t)ct.size && support_failures == 0 ? 0 : 1);
  }
  uint8_t theirs[512];
  ssize_t got = read(pipefd[0], theirs, sizeof theirs);
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(got == (ssize_t)ct.size && memcmp(theirs, ct.data, ct.size) != 0);
  k.free_buffer(&ct);
  encrypt_and_open(handle);
  k.unlocked_free(handle);
  return support_failures != 0;
}

static void *generate(void *unused) {
  (void)unused;
  kestrove_error err;
  kestrove_buffer sealed, pub, salt, hash;
  for (;;) (void)k.new_user((const uint8_t *)"pw", 2, &sealed, &pub, &salt, &hash, &err);
  return NULL;
}

/* exit() while another thread is inside key generation: the process ends with the status
 * given, not a crash in a torn-down libcrypto. */
static int exit_during_a_call(void) {
  if (!open_library()) return 1;
  pthread_t thread;
  if (pthread_create(&thread, NULL, generate, NULL) != 0) return 1;
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL);
  exit(7);
}

int main(void) {
  if (!read_credentials(&c)) return 1;
  const kestrove_credentials made = {VIEW(c.salt), VIEW(c.sealed), VIEW(c.public_key),
                                     VIEW(c.wrapped), VIEW(c.master_public)};
  cred = made;
  static const struct {
    const char *name;
    int (*run)(void);
    int status;
  } cases[] = {{"opened, used from threads and closed, three times", reload, 0},
               {"used on both sides of a fork", fork_both_sides, 0},
               {"exit while another thread generates a key", exit_during_a_call, 7}};
  int failed = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(cases[i].run());
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != cases[i].status) {
      fprintf(stderr, "%s: failed (%s %d)\n", cases[i].name,
              WIFEXITED(status) ? "exit status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      failed = 1;
    } else {
      printf("%s: ok\n", cases[i].name);
    }
  }
  return failed;
}

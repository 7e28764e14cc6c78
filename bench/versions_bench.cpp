// SPDX-License-Identifier: Apache-2.0
// Every call of the C interface against the same call in an earlier release of libkestrove.so.0
// (0.3.0 by default, built by scripts/bench_versions.sh), both libraries loaded into this one
// process, so that the two sides share the machine, the libcrypto and the moment: the question
// is whether any call became slower than it was, and by how much, as a ratio (now / before).
//
// Each library is opened with RTLD_LOCAL | RTLD_DEEPBIND: neither puts its symbols in the
// global scope, and each binds its own references to itself first, so that two files with the
// same soname and the same function names stay two independent copies. The program links
// neither; it finds every function with dlsym and checks with dladdr that each one lies in the
// file it was looked up in before anything is timed.
//
// Every comparison is measured twice in the same run: as two separate benchmarks (before, now)
// with the repetitions of all benchmarks interleaved at random, giving the ratio of their
// medians; and paired, the two sides called alternately within one benchmark (a batch of calls
// of each per iteration, their order swapped every iteration), each batch timed on this
// thread's CPU clock, giving the ratio of their sums per repetition. A busy machine's drift then
// hits both sides of a paired ratio within milliseconds of each other. Spreads are 95% bootstrap
// intervals over the repetitions; a comparison is within the bound when the whole interval of
// the paired ratio is at most 1.02, over it when the whole interval is above, open otherwise
// (and no verdict from fewer than 8 repetitions).
//
// A function that is new since the earlier release is compared with the calls that did its job
// there: kestrove_unlocked_rewrap with kestrove_unlocked_decrypt then kestrove_encrypt,
// kestrove_unlocked_rotate with kestrove_setup then kestrove_unlock_with on the new key, the
// ..._ex record forms with the functions they wrap.
//
// Key generation (new_user, setup, rotate) draws a random number of candidates per key, so its
// time varies by tens of percent from call to call and a bound of 2% on it needs thousands of
// keys a side; those comparisons run their own, smaller number of repetitions and their
// intervals say what the run could show.
//
// Usage: kestrove_versions_bench --base=LIBRARY [--current=LIBRARY] [--repetitions=N]
//          [--keygen-repetitions=N] [--min-time=SECONDS] [--keep=N] [Google Benchmark flags]
//   --base                the earlier libkestrove.so.0 (a path)
//   --current             the library to judge (default: this build's)
//   --repetitions         repetitions of each benchmark (default 30)
//   --keygen-repetitions  repetitions of the key generation benchmarks, two keys a side each
//                         (default 20)
//   --min-time            seconds per repetition of the other benchmarks (default 0.2)
//   --keep                each result buffer is released N calls after it was made instead of
//                         at once (default 0: at once, as most programs do), for the cost of
//                         the C interface's buffers when a caller holds many: it keeps released
//                         addresses out of use, and the wiped memory behind them from malloc.
//                         A version of it that failed with "out of memory" after a few thousand
//                         calls releasing at once shows such rows FAILED.
// Random interleaving is on unless the flags say otherwise.

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_common.hpp"
#include "fixture_reader.hpp"
#include "kestrove.h"

#ifndef KESTROVE_CURRENT_LIBRARY
#error "KESTROVE_CURRENT_LIBRARY must name this build's libkestrove.so.0 (a string literal)"
#endif

namespace {

using kestrove::bench::Call;
using kestrove::bench::clockCost;
using kestrove::bench::median;
using kestrove::bench::threadSeconds;

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_versions_bench: %s\n", what.c_str());
  std::exit(1);
}

// The functions of 0.3's interface, which both libraries must have, and those added in 0.4,
// which only the current one needs.
#define KESTROVE_VB_COMMON(X)                                                             \
  X(kestrove_free) X(kestrove_version) X(kestrove_error_reason) X(kestrove_reason_name)   \
  X(kestrove_new_user) X(kestrove_setup) X(kestrove_check_pass)                           \
  X(kestrove_check_pass_limited) X(kestrove_authorise) X(kestrove_authorise_with)         \
  X(kestrove_change_pass) X(kestrove_change_pass_with) X(kestrove_encrypt)                \
  X(kestrove_decrypt) X(kestrove_decrypt_with) X(kestrove_unlock) X(kestrove_unlock_with) \
  X(kestrove_unlocked_decrypt) X(kestrove_unlocked_authorise) X(kestrove_unlocked_free)   \
  X(kestrove_base64url_encode) X(kestrove_base64url_decode)
#define KESTROVE_VB_ADDED(X)                                                         \
  X(kestrove_new_user_ex) X(kestrove_setup_ex) X(kestrove_change_pass_ex)            \
  X(kestrove_encrypt_ex) X(kestrove_new_user_result_free) X(kestrove_setup_result_free) \
  X(kestrove_change_pass_result_free) X(kestrove_unlocked_rewrap)                    \
  X(kestrove_unlocked_rotate) X(kestrove_unlock_limited)

// One copy of the library and the functions found in it.
struct Api {
  std::string label, path, version;
  void* handle = nullptr;
#define KESTROVE_VB_FIELD(name) decltype(&::name) name = nullptr;
  KESTROVE_VB_COMMON(KESTROVE_VB_FIELD)
  KESTROVE_VB_ADDED(KESTROVE_VB_FIELD)
#undef KESTROVE_VB_FIELD
  bool hasAdded = false;
  mutable std::deque<kestrove_buffer> kept;  // under --keep
};

// The file a loaded function lies in, as the loader names it.
std::string fileOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "(unknown)";
  return info.dli_fname;
}

template <class F>
void bind(Api& api, F& slot, const char* name, bool required) {
  void* address = ::dlsym(api.handle, name);
  if (address == nullptr) {
    if (required) die(api.label + " library " + api.path + " has no " + name);
    return;
  }
  // The symbol must come from the file it was looked up in, not from the other copy.
  std::error_code ec;
  const std::string file = fileOf(address);
  if (!std::filesystem::equivalent(file, api.path, ec)) {
    die(std::string(name) + " looked up in " + api.path + " lies in " + file);
  }
  slot = reinterpret_cast<F>(address);
}

Api load(std::string label, const std::string& path, bool needAdded) {
  Api api;
  api.label = std::move(label);
  api.path = std::filesystem::absolute(path).string();
  api.handle = ::dlopen(api.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (api.handle == nullptr) die(std::string("dlopen: ") + ::dlerror());
#define KESTROVE_VB_BIND(name) bind(api, api.name, #name, true);
  KESTROVE_VB_COMMON(KESTROVE_VB_BIND)
#undef KESTROVE_VB_BIND
#define KESTROVE_VB_BIND(name) bind(api, api.name, #name, needAdded);
  KESTROVE_VB_ADDED(KESTROVE_VB_BIND)
#undef KESTROVE_VB_BIND
  api.hasAdded = api.kestrove_unlocked_rewrap != nullptr;
  api.version = api.kestrove_version();
  return api;
}

// How many result buffers each library's side keeps before releasing them (--keep): 0
// releases each at once, as most programs do; N releases each N calls later, in order.
std::size_t gKeep = 0;

// Buffers a call filled, released through the library that filled them: at once, or after
// the last gKeep buffers of that library when --keep asks for it.
class Buffers {
 public:
  explicit Buffers(const Api& api) : api_(api) {}
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() {
    for (kestrove_buffer& b : b_) release(api_, b);
  }
  kestrove_buffer& operator[](std::size_t i) { return b_.at(i); }

  static void release(const Api& api, kestrove_buffer& b) {
    if (gKeep == 0 || b.data == nullptr) {
      api.kestrove_free(&b);
      return;
    }
    auto& kept = api.kept;
    kept.push_back(b);
    b = {};
    if (kept.size() > gKeep) {
      api.kestrove_free(&kept.front());
      kept.pop_front();
    }
  }

 private:
  const Api& api_;
  std::array<kestrove_buffer, 4> b_{};
};

// A result record released as its library's own function does, or buffer by buffer through
// Buffers::release under --keep.
template <class Result, class... Fields>
void releaseResult(const Api& a, void (*resultFree)(Result*), Result& r, Fields... fields) {
  if (gKeep == 0) {
    resultFree(&r);
    return;
  }
  (Buffers::release(a, r.*fields), ...);
}

// The message of the last call that failed on this thread, for the benchmark's error.
thread_local std::string gLastFailure;

bool done(kestrove_status status, const kestrove_error& err) {
  if (status == KESTROVE_OK) return true;
  gLastFailure = err.message;
  return false;
}

// The fixture user's stored values holding the master key, a record encrypted under it,
// another user's public key to authorise, and a bcrypt hash of cost 10.
struct Inputs {
  Bytes password, newPassword, salt, sealed, userPublic, wrapped, masterPublic, ciphertext,
      plaintext, otherPublic, hashPassword;
  std::string hash, ciphertextText;
  kestrove_credentials credentials() const {
    return {{salt.data(), salt.size()},
            {sealed.data(), sealed.size()},
            {userPublic.data(), userPublic.size()},
            {wrapped.data(), wrapped.size()},
            {masterPublic.data(), masterPublic.size()}};
  }
};

Inputs readInputs(const Api& api) {
  const auto decode = [&](const std::string& text) {
    kestrove_buffer out{};
    kestrove_error err{};
    if (api.kestrove_base64url_decode(text.data(), text.size(), &out, &err) != KESTROVE_OK) {
      die("fixture: " + std::string(err.message));
    }
    Bytes bytes(out.data, out.data + out.size);
    api.kestrove_free(&out);
    return bytes;
  };
  try {
    const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
    const auto& c = records.at(0);
    const auto& text = records.at(1);
    Inputs in;
    in.password = kestrove_test::FromHex(c.at("password"));
    in.newPassword = in.password;
    in.newPassword.push_back('2');
    in.salt = decode(c.at("uSalt"));
    in.sealed = decode(c.at("uPri"));
    in.userPublic = decode(c.at("uPub"));
    in.wrapped = decode(c.at("umPri"));
    in.masterPublic = decode(c.at("mPub"));
    in.ciphertextText = text.at("ciphertext");
    in.ciphertext = decode(in.ciphertextText);
    in.plaintext = kestrove_test::FromHex(text.at("plaintext"));
    in.otherPublic = kestrove_test::FromHex(kestrove_test::ReadFixture("user_b_key.txt").at(0).at("n"));
    for (const auto& r : kestrove_test::ReadFixture("bcrypt_kat.txt")) {
      if (r.at("cost") == "10" && r.at("expect") == "true") {
        in.hash = r.at("hash");
        in.hashPassword = kestrove_test::FromHex(r.at("password"));
        break;
      }
    }
    if (in.hash.empty()) die("fixture: bcrypt_kat.txt has no hash of cost 10");
    return in;
  } catch (const std::exception& e) {
    die(e.what());
  }
}

const Inputs* gIn = nullptr;

bool samePlaintext(const kestrove_buffer& b) {
  return b.size == gIn->plaintext.size() &&
         (b.size == 0 || std::memcmp(b.data, gIn->plaintext.data(), b.size) == 0);
}

// --- The calls, each as one library would be called by a program; true when it gave the
// expected result. Every buffer is released (and so wiped) inside the call's time.

bool newUser(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_new_user(in.password.data(), in.password.size(), &b[0], &b[1], &b[2], &b[3],
                             &err), err) &&
         b[1].size == KESTROVE_USER_PUBLIC_SIZE;
}

bool newUserEx(const Api& a) {
  kestrove_new_user_result r{};
  kestrove_error err{};
  const auto& in = *gIn;
  const bool ok = done(a.kestrove_new_user_ex(in.password.data(), in.password.size(), &r, &err), err) &&
                  r.public_key.size == KESTROVE_USER_PUBLIC_SIZE;
  releaseResult(a, a.kestrove_new_user_result_free, r, &kestrove_new_user_result::sealed,
                &kestrove_new_user_result::public_key, &kestrove_new_user_result::salt,
                &kestrove_new_user_result::hash);
  return ok;
}

bool setup(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_setup(in.userPublic.data(), in.userPublic.size(), &b[0], &b[1], &err), err) &&
         b[1].size == KESTROVE_MASTER_PUBLIC_SIZE;
}

bool setupEx(const Api& a) {
  kestrove_setup_result r{};
  kestrove_error err{};
  const auto& in = *gIn;
  const bool ok = done(a.kestrove_setup_ex(in.userPublic.data(), in.userPublic.size(), &r, &err), err) &&
                  r.master_public.size == KESTROVE_MASTER_PUBLIC_SIZE;
  releaseResult(a, a.kestrove_setup_result_free, r, &kestrove_setup_result::wrapped,
                &kestrove_setup_result::master_public);
  return ok;
}

bool checkPass(const Api& a) {
  int matches = 0;
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_check_pass(in.hashPassword.data(), in.hashPassword.size(), in.hash.data(),
                               in.hash.size(), &matches, &err), err) &&
         matches == 1;
}

bool checkPassLimited(const Api& a) {
  int matches = 0;
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_check_pass_limited(in.hashPassword.data(), in.hashPassword.size(),
                                       in.hash.data(), in.hash.size(), 12, &matches,
                                       &err), err) &&
         matches == 1;
}

// The frame every entry point shares, with no cryptography behind it: a hash text too short
// to read is refused, and the reason and its name read back.
bool checkPassRefused(const Api& a) {
  int matches = 0;
  kestrove_error err{};
  static constexpr char kShort[] = "$2a$10$short";
  const auto& in = *gIn;
  return a.kestrove_check_pass(in.hashPassword.data(), in.hashPassword.size(), kShort,
                               sizeof kShort - 1, &matches, &err) == KESTROVE_FAILED &&
         std::string_view(a.kestrove_reason_name(a.kestrove_error_reason(&err))) ==
             "invalid_input";
}

// The frame of an operation that checks the host first, refusing its input before any
// cryptography: a master public key one byte too long.
bool encryptRefused(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  static const Bytes tooLong(KESTROVE_USER_PUBLIC_SIZE + 1, 0xff);
  return a.kestrove_encrypt(tooLong.data(), tooLong.size(), in.plaintext.data(),
                            in.plaintext.size(), &b[0], &err) == KESTROVE_FAILED &&
         std::string_view(a.kestrove_reason_name(a.kestrove_error_reason(&err))) ==
             "invalid_input";
}

bool authorise(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_authorise(in.password.data(), in.password.size(), in.salt.data(),
                              in.salt.size(), in.sealed.data(), in.sealed.size(),
                              in.userPublic.data(), in.userPublic.size(), in.wrapped.data(),
                              in.wrapped.size(), in.masterPublic.data(), in.masterPublic.size(),
                              in.otherPublic.data(), in.otherPublic.size(), &b[0],
                              &err), err) &&
         b[0].size == in.otherPublic.size();
}

bool authoriseWith(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  const kestrove_credentials c = in.credentials();
  return done(a.kestrove_authorise_with(in.password.data(), in.password.size(), &c,
                                   in.otherPublic.data(), in.otherPublic.size(), &b[0],
                                   &err), err) &&
         b[0].size == in.otherPublic.size();
}

bool changePass(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_change_pass(in.password.data(), in.password.size(), in.newPassword.data(),
                                in.newPassword.size(), in.salt.data(), in.salt.size(),
                                in.sealed.data(), in.sealed.size(), in.userPublic.data(),
                                in.userPublic.size(), &b[0], &b[1], &b[2], &err), err) &&
         b[2].size == KESTROVE_HASH_SIZE;
}

bool changePassWith(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  const kestrove_credentials c = in.credentials();
  return done(a.kestrove_change_pass_with(in.password.data(), in.password.size(),
                                     in.newPassword.data(), in.newPassword.size(), &c, &b[0],
                                     &b[1], &b[2], &err), err) &&
         b[2].size == KESTROVE_HASH_SIZE;
}

bool changePassEx(const Api& a) {
  kestrove_change_pass_result r{};
  kestrove_error err{};
  const auto& in = *gIn;
  const kestrove_credentials c = in.credentials();
  const bool ok = done(a.kestrove_change_pass_ex(in.password.data(), in.password.size(),
                                            in.newPassword.data(), in.newPassword.size(), &c,
                                            &r, &err), err) &&
                  r.hash.size == KESTROVE_HASH_SIZE;
  releaseResult(a, a.kestrove_change_pass_result_free, r, &kestrove_change_pass_result::sealed,
                &kestrove_change_pass_result::salt, &kestrove_change_pass_result::hash);
  return ok;
}

bool encrypt(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_encrypt(in.masterPublic.data(), in.masterPublic.size(), in.plaintext.data(),
                            in.plaintext.size(), &b[0], &err), err) &&
         b[0].size == KESTROVE_CIPHERTEXT_SIZE;
}

bool encryptEx(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_encrypt_ex(in.masterPublic.data(), in.masterPublic.size(),
                               in.plaintext.data(), in.plaintext.size(), &b[0],
                               &err), err) &&
         b[0].size == KESTROVE_CIPHERTEXT_SIZE;
}

bool decrypt(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_decrypt(in.password.data(), in.password.size(), in.salt.data(),
                            in.salt.size(), in.sealed.data(), in.sealed.size(),
                            in.userPublic.data(), in.userPublic.size(), in.wrapped.data(),
                            in.wrapped.size(), in.masterPublic.data(), in.masterPublic.size(),
                            in.ciphertext.data(), in.ciphertext.size(), &b[0],
                            &err), err) &&
         samePlaintext(b[0]);
}

bool decryptWith(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  const kestrove_credentials c = in.credentials();
  return done(a.kestrove_decrypt_with(in.password.data(), in.password.size(), &c,
                                 in.ciphertext.data(), in.ciphertext.size(), &b[0],
                                 &err), err) &&
         samePlaintext(b[0]);
}

bool unlock(const Api& a) {
  kestrove_unlocked* h = nullptr;
  kestrove_error err{};
  const auto& in = *gIn;
  const bool ok =
      done(a.kestrove_unlock(in.password.data(), in.password.size(), in.salt.data(), in.salt.size(),
                        in.sealed.data(), in.sealed.size(), in.userPublic.data(),
                        in.userPublic.size(), in.wrapped.data(), in.wrapped.size(),
                        in.masterPublic.data(), in.masterPublic.size(), &h, &err), err);
  a.kestrove_unlocked_free(h);
  return ok;
}

bool unlockWith(const Api& a) {
  kestrove_unlocked* h = nullptr;
  kestrove_error err{};
  const auto& in = *gIn;
  const kestrove_credentials c = in.credentials();
  const bool ok =
      done(a.kestrove_unlock_with(in.password.data(), in.password.size(), &c, &h, &err), err);
  a.kestrove_unlocked_free(h);
  return ok;
}

// Limits a benchmark never reaches, so that their bookkeeping is timed and never their end.
constexpr kestrove_limits kFarLimits{UINT64_MAX - 1, 3600, 86400};

bool unlockLimited(const Api& a) {
  kestrove_unlocked* h = nullptr;
  kestrove_error err{};
  const auto& in = *gIn;
  const kestrove_credentials c = in.credentials();
  const bool ok = done(a.kestrove_unlock_limited(in.password.data(), in.password.size(), &c,
                                            &kFarLimits, &h, &err), err);
  a.kestrove_unlocked_free(h);
  return ok;
}

bool unlockedDecrypt(const Api& a, const kestrove_unlocked* h) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_unlocked_decrypt(h, in.ciphertext.data(), in.ciphertext.size(), &b[0],
                                     &err), err) &&
         samePlaintext(b[0]);
}

bool unlockedAuthorise(const Api& a, const kestrove_unlocked* h) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_unlocked_authorise(h, in.otherPublic.data(), in.otherPublic.size(), &b[0],
                                       &err), err) &&
         b[0].size == in.otherPublic.size();
}

// The record moved to a master public key (the same one: the cost does not depend on which).
bool rewrap(const Api& a, const kestrove_unlocked* h) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_unlocked_rewrap(h, in.masterPublic.data(), in.masterPublic.size(),
                                    in.ciphertext.data(), in.ciphertext.size(), &b[0],
                                    &err), err) &&
         b[0].size == KESTROVE_CIPHERTEXT_SIZE;
}

// What a program did before rewrap: the plaintext out through the caller, then in again.
bool decryptThenEncrypt(const Api& a, const kestrove_unlocked* h) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_unlocked_decrypt(h, in.ciphertext.data(), in.ciphertext.size(), &b[0],
                                     &err), err) &&
         done(a.kestrove_encrypt(in.masterPublic.data(), in.masterPublic.size(), b[0].data,
                            b[0].size, &b[1], &err), err) &&
         b[1].size == KESTROVE_CIPHERTEXT_SIZE;
}

bool rotate(const Api& a, const kestrove_unlocked* h) {
  Buffers b(a);
  kestrove_unlocked* next = nullptr;
  kestrove_error err{};
  const auto& in = *gIn;
  const bool ok = done(a.kestrove_unlocked_rotate(h, in.userPublic.data(), in.userPublic.size(),
                                             &b[0], &b[1], &next, &err), err) &&
                  next != nullptr;
  a.kestrove_unlocked_free(next);
  return ok;
}

// What a program did before rotate: a new master key for its own public key, then an unlock
// of it with its password.
bool setupThenUnlock(const Api& a) {
  Buffers b(a);
  kestrove_unlocked* next = nullptr;
  kestrove_error err{};
  const auto& in = *gIn;
  if (!done(a.kestrove_setup(in.userPublic.data(), in.userPublic.size(), &b[0], &b[1], &err),
            err)) {
    return false;
  }
  kestrove_credentials c = in.credentials();
  c.wrapped = {b[0].data, b[0].size};
  c.master_public = {b[1].data, b[1].size};
  const bool ok = done(a.kestrove_unlock_with(in.password.data(), in.password.size(), &c, &next,
                                         &err), err);
  a.kestrove_unlocked_free(next);
  return ok;
}

bool base64Encode(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_base64url_encode(in.ciphertext.data(), in.ciphertext.size(), &b[0], &err), err) &&
         b[0].size == in.ciphertextText.size();
}

bool base64Decode(const Api& a) {
  Buffers b(a);
  kestrove_error err{};
  const auto& in = *gIn;
  return done(a.kestrove_base64url_decode(in.ciphertextText.data(), in.ciphertextText.size(), &b[0],
                                     &err), err) &&
         b[0].size == in.ciphertext.size();
}

// --- Timing

void skip(benchmark::State& state) {
  const std::string why = "call failed: " + gLastFailure;
  state.SkipWithError(why.c_str());
}

// One side alone, `batch` calls per iteration.
void Timed(benchmark::State& state, const Call& call, int batch) {
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < batch; ++i) ok = call() && ok;
    if (!ok) {
      skip(state);
      break;
    }
  }
}

// The two sides in alternation, `batch` calls of each per iteration, their order swapped
// every iteration, each batch timed on this thread's CPU clock; the seconds per call of each
// side are reported per repetition as the counters "now_s" and "before_s".
void Paired(benchmark::State& state, const Call& now, const Call& before, int batch) {
  const double overhead = clockCost();
  double nowSeconds = 0, beforeSeconds = 0;
  const auto timeBatch = [&](const Call& call, double& seconds) {
    bool ok = true;
    const double t0 = threadSeconds();
    for (int i = 0; i < batch; ++i) ok = call() && ok;
    seconds += threadSeconds() - t0 - overhead;
    return ok;
  };
  bool nowFirst = true;
  for (auto _ : state) {
    const bool ok = nowFirst ? timeBatch(now, nowSeconds) && timeBatch(before, beforeSeconds)
                             : timeBatch(before, beforeSeconds) && timeBatch(now, nowSeconds);
    nowFirst = !nowFirst;
    if (!ok) {
      skip(state);
      break;
    }
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  if (calls > 0) {
    state.counters["now_s"] = nowSeconds / calls;
    state.counters["before_s"] = beforeSeconds / calls;
  }
}

// One question: is `now` slower than `before`?
struct Comparison {
  std::string name;  // the current call; the earlier one's in `before` when it differs
  std::string before;
  Call nowCall, beforeCall;
  int batch = 1;        // calls per timed batch in the paired benchmark
  bool keygen = false;  // generates a key: fixed iterations, its own repetitions
};

struct Interval {
  double value, low, high;
};

// 95% percentile bootstrap of a statistic of resampled repetitions; a fixed seed, so that one
// run's table can be recomputed.
template <class Statistic>
Interval bootstrap(std::size_t n, const Statistic& statistic, double value) {
  if (n < 2) return {value, value, value};
  std::mt19937_64 rng(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  constexpr int kResamples = 2000;
  std::vector<double> stats;
  stats.reserve(kResamples);
  std::vector<std::size_t> idx(n);
  for (int r = 0; r < kResamples; ++r) {
    for (auto& i : idx) i = pick(rng);
    stats.push_back(statistic(idx));
  }
  std::sort(stats.begin(), stats.end());
  return {value, stats[kResamples * 25 / 1000], stats[kResamples * 975 / 1000 - 1]};
}

// Separate benchmarks: the ratio of the medians, each side resampled on its own.
Interval ratioOfMedians(const std::vector<double>& now, const std::vector<double>& before) {
  const double value = median(now) / median(before);
  const std::size_t n = std::min(now.size(), before.size());
  std::mt19937_64 rng(20261215);
  return bootstrap(
      n,
      [&](const std::vector<std::size_t>& idx) {
        std::vector<double> a, b;
        std::uniform_int_distribution<std::size_t> other(0, n - 1);
        for (std::size_t i : idx) {
          a.push_back(now[i]);
          b.push_back(before[other(rng)]);
        }
        return median(a) / median(b);
      },
      value);
}

// Paired repetitions: the ratio of the sums, repetitions resampled whole.
Interval ratioOfSums(const std::vector<double>& now, const std::vector<double>& before) {
  const auto ratio = [&](const std::vector<std::size_t>& idx) {
    double a = 0, b = 0;
    for (std::size_t i : idx) {
      a += now[i];
      b += before[i];
    }
    return a / b;
  };
  std::vector<std::size_t> all(std::min(now.size(), before.size()));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return bootstrap(all.size(), ratio, ratio(all));
}

// Three significant figures from seconds to nanoseconds.
std::string formatTime(double s) {
  char buf[32];
  if (s >= 1e-3) return kestrove::bench::formatTime(s);
  if (s >= 1e-5) {
    std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ns", s * 1e9);
  }
  return buf;
}

constexpr double kBound = 1.02;

// Fewer repetitions than this give a bootstrap interval that is no 95% interval at all.
constexpr std::size_t kMinRepetitions = 8;

const char* verdict(const Interval& r, std::size_t repetitions) {
  if (repetitions < kMinRepetitions) return "too few repetitions";
  if (r.high <= kBound) return "within";
  if (r.low > kBound) return "OVER";
  return "open";
}

// The usual console output, then one row per comparison from the repetitions it saw.
class VersionsReporter : public benchmark::ConsoleReporter {
 public:
  VersionsReporter(const std::vector<Comparison>& comparisons, std::string before,
                   std::string now)
      : ConsoleReporter(OO_Tabular),
        comparisons_(comparisons),
        beforeLabel_(std::move(before)),
        nowLabel_(std::move(now)) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    runs_.add(reports);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out,
                 "\nEach call now (%s) against before (%s): CPU time per call, medians over the "
                 "repetitions; ratios now / before with 95%% bootstrap intervals; bound %.2f; "
                 "result buffers released %s\n\n",
                 nowLabel_.c_str(), beforeLabel_.c_str(), kBound,
                 gKeep == 0 ? "at once" : ("after " + std::to_string(gKeep) + " more").c_str());
    std::fprintf(out,
                 "| call now | call before | reps | before | now | separate: ratio of medians "
                 "| paired: ratio | paired: per-repetition min..max | within %.2f |\n"
                 "|---|---|---|---|---|---|---|---|---|\n",
                 kBound);
    int over = 0, open = 0, failed = 0, few = 0, rough = 0;
    std::vector<std::string> failures;
    for (const Comparison& c : comparisons_) {
      // The separate benchmarks time a batch per iteration; the paired counters are per call.
      std::vector<double> b = runs_.seconds[c.name + "/before"];
      std::vector<double> n = runs_.seconds[c.name + "/now"];
      for (double& x : b) x /= c.batch;
      for (double& x : n) x /= c.batch;
      const auto& pn = runs_.first["pair/" + c.name];
      const auto& pb = runs_.second["pair/" + c.name];
      std::string error;
      for (const std::string& name : {c.name + "/before", c.name + "/now", "pair/" + c.name}) {
        if (const auto e = runs_.errors.find(name); e != runs_.errors.end() && error.empty()) {
          error = name + ": " + e->second;
        }
      }
      if (b.empty() && n.empty() && pn.empty() && error.empty()) continue;  // filtered out
      std::string separate = "-", paired = "-", range = "-", within = "-";
      std::string beforeTime = "-", nowTime = "-";
      char text[96];
      if (!b.empty() && !n.empty()) {
        const Interval r = ratioOfMedians(n, b);
        std::snprintf(text, sizeof text, "%.3f [%.3f, %.3f]", r.value, r.low, r.high);
        separate = text;
        beforeTime = formatTime(median(b));
        nowTime = formatTime(median(n));
        within = verdict(r, std::min(n.size(), b.size()));
      }
      if (!pn.empty() && !pb.empty()) {
        const Interval r = ratioOfSums(pn, pb);
        std::snprintf(text, sizeof text, "%.3f [%.3f, %.3f]", r.value, r.low, r.high);
        paired = text;
        double lo = pn[0] / pb[0], hi = lo;
        for (std::size_t i = 1; i < std::min(pn.size(), pb.size()); ++i) {
          lo = std::min(lo, pn[i] / pb[i]);
          hi = std::max(hi, pn[i] / pb[i]);
        }
        std::snprintf(text, sizeof text, "%.3f..%.3f", lo, hi);
        range = text;
        // The paired ratio decides: drift cancels in it.
        within = verdict(r, std::min(pn.size(), pb.size()));
        if (beforeTime == "-") {
          beforeTime = formatTime(median(pb));
          nowTime = formatTime(median(pn));
        }
      }
      if (!error.empty()) {
        // A repetition that failed leaves the others' ratio biased: no verdict.
        within = "FAILED";
        failures.push_back(error);
        ++failed;
      } else if (c.keygen) {
        // One key's time varies several-fold, so a bootstrap over a few dozen such repetitions
        // understates the spread: the row is reported, not counted.
        within += " (rough)";
        ++rough;
      } else if (within == "OVER") {
        ++over;
      } else if (within == "open") {
        ++open;
      } else if (within != "within") {
        ++few;
      }
      const std::size_t reps = std::max({b.size(), n.size(), pn.size()});
      std::fprintf(out, "| %s | %s | %zu | %s | %s | %s | %s | %s | %s |\n", c.name.c_str(),
                   c.before.empty() ? "same" : c.before.c_str(), reps, beforeTime.c_str(),
                   nowTime.c_str(), separate.c_str(), paired.c_str(), range.c_str(),
                   within.c_str());
    }
    std::fprintf(out,
                 "\n%d comparison(s) over %.2f, %d open (the interval straddles %.2f: more "
                 "repetitions, or a quieter machine, would decide them), %d failed, %d with too "
                 "few repetitions for a verdict.\n",
                 over, kBound, open, kBound, failed, few);
    if (rough > 0) {
      std::fprintf(out,
                   "%d key generation row(s) marked rough: one key takes from a tenth of a "
                   "second to over a second (see the per-repetition range), so their intervals "
                   "understate the spread and a 2%% bound on them needs thousands of keys a side; "
                   "a ratio far from 1 for a call that wraps the same generation is chance.\n",
                   rough);
    }
    for (const std::string& f : failures) std::fprintf(out, "FAILED %s\n", f.c_str());
  }

 private:
  const std::vector<Comparison>& comparisons_;
  std::string beforeLabel_, nowLabel_;
  kestrove::bench::Repetitions runs_{"now_s", "before_s"};
};

// Takes "--name=value" out of the arguments, leaving Google Benchmark's own.
std::string takeFlag(std::vector<char*>& args, std::string_view name, std::string fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (auto it = args.begin() + 1; it != args.end(); ++it) {
    const std::string_view arg(*it);
    if (arg.starts_with(prefix)) {
      fallback = std::string(arg.substr(prefix.size()));
      args.erase(it);
      return fallback;
    }
  }
  return fallback;
}

int positive(const std::string& text, std::string_view name) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 1 || value > 100000) {
    die("--" + std::string(name) + " wants a whole number from 1 to 100000, not '" + text + "'");
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const std::string basePath = takeFlag(args, "base", "");
  const std::string currentPath = takeFlag(args, "current", KESTROVE_CURRENT_LIBRARY);
  const int repetitions = positive(takeFlag(args, "repetitions", "30"), "repetitions");
  const int keygenRepetitions =
      positive(takeFlag(args, "keygen-repetitions", "20"), "keygen-repetitions");
  const std::string keepText = takeFlag(args, "keep", "0");
  gKeep = keepText == "0" ? 0 : static_cast<std::size_t>(positive(keepText, "keep"));
  const std::string minTimeText = takeFlag(args, "min-time", "0.2");
  char* minTimeEnd = nullptr;
  const double minTime = std::strtod(minTimeText.c_str(), &minTimeEnd);
  if (*minTimeEnd != '\0' || !(minTime > 0 && minTime <= 60)) {
    die("--min-time wants seconds above 0, at most 60, not '" + minTimeText + "'");
  }
  if (basePath.empty()) {
    die("usage: kestrove_versions_bench --base=LIBRARY [--current=LIBRARY] [--repetitions=N] "
        "[--keygen-repetitions=N] [--min-time=SECONDS] [--keep=N] [Google Benchmark flags]");
  }
  bool interleavingGiven = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]).starts_with("--benchmark_enable_random_interleaving")) {
      interleavingGiven = true;
    }
  }
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!interleavingGiven) args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  static const Api before = load("base", basePath, false);
  static const Api now = load("current", currentPath, true);
  // Two copies or the comparison is of a library with itself: the files must differ, and so
  // must every function's address.
  std::error_code ec;
  if (std::filesystem::equivalent(before.path, now.path, ec)) {
    die("--base and --current name the same file: " + now.path);
  }
  if (reinterpret_cast<const void*>(before.kestrove_encrypt) ==
      reinterpret_cast<const void*>(now.kestrove_encrypt)) {
    die("both libraries' kestrove_encrypt are one function: the loader shared one copy");
  }
  std::printf("before: %s, version %s (kestrove_encrypt at %p in %s)%s\n", before.path.c_str(),
              before.version.c_str(), reinterpret_cast<const void*>(before.kestrove_encrypt),
              fileOf(reinterpret_cast<const void*>(before.kestrove_encrypt)).c_str(),
              before.hasAdded ? "" : "; it has none of 0.4's functions");
  std::printf("now:    %s, version %s (kestrove_encrypt at %p in %s)\n", now.path.c_str(),
              now.version.c_str(), reinterpret_cast<const void*>(now.kestrove_encrypt),
              fileOf(reinterpret_cast<const void*>(now.kestrove_encrypt)).c_str());

  static const Inputs inputs = readInputs(now);
  gIn = &inputs;

  // One unlocked handle for each library, and one with limits for the current one, made
  // before any clock runs.
  const auto unlockOnce = [](const Api& a, const kestrove_limits* limits) {
    kestrove_unlocked* h = nullptr;
    kestrove_error err{};
    const kestrove_credentials c = gIn->credentials();
    const kestrove_status s =
        limits == nullptr
            ? a.kestrove_unlock_with(gIn->password.data(), gIn->password.size(), &c, &h, &err)
            : a.kestrove_unlock_limited(gIn->password.data(), gIn->password.size(), &c, limits,
                                        &h, &err);
    if (s != KESTROVE_OK) die(a.label + " unlock: " + err.message);
    return h;
  };
  kestrove_unlocked* const beforeHandle = unlockOnce(before, nullptr);
  kestrove_unlocked* const nowHandle = unlockOnce(now, nullptr);
  kestrove_unlocked* const nowLimited = unlockOnce(now, &kFarLimits);

  const auto same = [](std::string name, bool (*f)(const Api&), int batch = 1,
                       bool keygen = false) {
    return Comparison{std::move(name), "", [f] { return f(now); }, [f] { return f(before); },
                      batch, keygen};
  };
  const auto sameOnHandle = [&](std::string name, bool (*f)(const Api&, const kestrove_unlocked*)) {
    return Comparison{std::move(name), "", [f, nowHandle] { return f(now, nowHandle); },
                      [f, beforeHandle] { return f(before, beforeHandle); }, 1, false};
  };
  std::vector<Comparison> comparisons{
      same("kestrove_new_user", newUser, 1, true),
      same("kestrove_setup", setup, 1, true),
      same("kestrove_check_pass", checkPass),
      same("kestrove_check_pass_limited", checkPassLimited),
      same("kestrove_check_pass (unreadable hash)", checkPassRefused, 256),
      same("kestrove_authorise", authorise),
      same("kestrove_authorise_with", authoriseWith),
      same("kestrove_change_pass", changePass),
      same("kestrove_change_pass_with", changePassWith),
      same("kestrove_encrypt", encrypt, 4),
      same("kestrove_encrypt (key too long)", encryptRefused, 256),
      same("kestrove_decrypt", decrypt),
      same("kestrove_decrypt_with", decryptWith),
      same("kestrove_unlock", unlock),
      same("kestrove_unlock_with", unlockWith),
      sameOnHandle("kestrove_unlocked_decrypt", unlockedDecrypt),
      sameOnHandle("kestrove_unlocked_authorise", unlockedAuthorise),
      same("kestrove_base64url_encode", base64Encode, 256),
      same("kestrove_base64url_decode", base64Decode, 256),
      // 0.4's functions against the calls that did their job in the earlier release.
      {"kestrove_new_user_ex", "kestrove_new_user", [] { return newUserEx(now); },
       [] { return newUser(before); }, 1, true},
      {"kestrove_setup_ex", "kestrove_setup", [] { return setupEx(now); },
       [] { return setup(before); }, 1, true},
      {"kestrove_change_pass_ex", "kestrove_change_pass_with", [] { return changePassEx(now); },
       [] { return changePassWith(before); }, 1, false},
      {"kestrove_encrypt_ex", "kestrove_encrypt", [] { return encryptEx(now); },
       [] { return encrypt(before); }, 4, false},
      {"kestrove_unlock_limited", "kestrove_unlock_with", [] { return unlockLimited(now); },
       [] { return unlockWith(before); }, 1, false},
      {"kestrove_unlocked_decrypt (limited handle)", "kestrove_unlocked_decrypt",
       [nowLimited] { return unlockedDecrypt(now, nowLimited); },
       [beforeHandle] { return unlockedDecrypt(before, beforeHandle); }, 1, false},
      {"kestrove_unlocked_authorise (limited handle)", "kestrove_unlocked_authorise",
       [nowLimited] { return unlockedAuthorise(now, nowLimited); },
       [beforeHandle] { return unlockedAuthorise(before, beforeHandle); }, 1, false},
      {"kestrove_unlocked_rewrap", "kestrove_unlocked_decrypt + kestrove_encrypt",
       [nowHandle] { return rewrap(now, nowHandle); },
       [beforeHandle] { return decryptThenEncrypt(before, beforeHandle); }, 1, false},
      {"kestrove_unlocked_rotate", "kestrove_setup + kestrove_unlock_with",
       [nowHandle] { return rotate(now, nowHandle); },
       [] { return setupThenUnlock(before); }, 1, true},
  };

  // Every call once on each side: a call that fails would make its timing meaningless.
  for (const Comparison& c : comparisons) {
    if (!c.nowCall()) die(c.name + " failed in " + now.path);
    if (!c.beforeCall()) die((c.before.empty() ? c.name : c.before) + " failed in " + before.path);
  }

  for (const Comparison& c : comparisons) {
    const Call nowCall = c.nowCall, beforeCall = c.beforeCall;
    const int batch = c.batch;
    std::vector<benchmark::internal::Benchmark*> registered{
        benchmark::RegisterBenchmark((c.name + "/before").c_str(), Timed, beforeCall, batch),
        benchmark::RegisterBenchmark((c.name + "/now").c_str(), Timed, nowCall, batch),
        benchmark::RegisterBenchmark(("pair/" + c.name).c_str(), Paired, nowCall, beforeCall,
                                     batch)};
    for (auto* b : registered) {
      b->Unit(benchmark::kMillisecond);
      if (c.keygen) {
        // Two keys a side per repetition: fixed, since one key takes from a tenth of a second
        // to over a second.
        b->Iterations(2)->Repetitions(keygenRepetitions);
      } else {
        b->MinTime(minTime)->Repetitions(repetitions);
      }
    }
  }

  VersionsReporter reporter(comparisons, before.version + " at " + before.path,
                            now.version + " at " + now.path);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Api* a : {&before, &now}) {
    for (kestrove_buffer& b : a->kept) a->kestrove_free(&b);
    a->kept.clear();
  }
  now.kestrove_unlocked_free(nowLimited);
  now.kestrove_unlocked_free(nowHandle);
  before.kestrove_unlocked_free(beforeHandle);
  return 0;
}

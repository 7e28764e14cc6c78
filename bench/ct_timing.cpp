// SPDX-License-Identifier: Apache-2.0
// Timing leakage, measured: Welch's t-test between two classes of input to one operation, in
// the manner of dudect (Reparaz, Balasch, Verbauwhede, "Dude, is my code constant time?",
// DATE 2017). Each sample times one call on the cycle counter; the class of each call is drawn
// at random, so that the machine's drift falls on both classes alike. The t statistic is
// computed over all samples and again over the samples below each of 100 thresholds (the
// percentiles 1 - 0.5^(k/10) of all samples, k = 1..100), which crops the long tail that
// interrupts and other processes add; the largest |t| of them is reported. |t| above 4.5 says
// the two classes take different times with overwhelming confidence.
//
// The tests:
//   decrypt  UnlockedMaster::Decrypt of valid ciphertexts (each a 32-byte plaintext) against
//            invalid ones (random numbers below N): whether a decryption failed is public (the
//            caller is told), so a difference here is the cost of reporting a failure; what must
//            not differ is how it failed, which the next test measures.
//   padding  UnlockedMaster::Decrypt of two kinds of invalid ciphertext, made with the public
//            key from chosen encoded messages: leading byte zero (only the hash check fails)
//            against leading byte non-zero. A difference would be Manger's oracle (CRYPTO 2001).
//   control  UnlockedMaster::Decrypt of valid ciphertexts against valid ones from a second pool
//            made the same way: two classes that cannot differ, which shows how large |t| gets
//            from noise alone on this machine, the largest of 101 crops included.
//   password CheckPassword of the right password against a wrong one of the same length (one
//            bit apart), on a hash of cost 4. bcrypt's own time depends on the password
//            (Blowfish's table lookups are indexed by it), so two more tests take it apart:
//   password-hash     one password against its hash and against a hash whose first
//                     character differs (same salt and cost): the bcrypt is the same, only the comparison's
//                     outcome differs, which is the part that is ours;
//   password-control  two wrong passwords, one bit apart: what the password alone does.
//
// Usage: kestrove_ct_timing [--decrypt=N] [--padding=N] [--password=N] [test...]
//   N: samples a class (defaults 100000, 100000, 20000; control takes decrypt's, the
//   password tests password's); tests as above, all by default. Not part of CI: a few minutes on a quiet machine, and a busy one adds
//   noise; docs/constant-time.md gives the figures and their conditions.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <openssl/bn.h>

#include "base64url.hpp"
#include "fixture_reader.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_ct_timing: %s\n", what.c_str());
  std::exit(1);
}

// The cycle counter, fenced so that the call is not reordered across it; elsewhere the steady
// clock in nanoseconds.
inline std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_lfence();
  const std::uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
#else
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
#endif
}

constexpr const char* kUnit =
#if defined(__x86_64__) || defined(__i386__)
    "cycles";
#else
    "ns";
#endif

// Welch's t-test, accumulated one sample at a time (Welford's mean and variance).
struct Welch {
  double n[2] = {0, 0}, mean[2] = {0, 0}, m2[2] = {0, 0};
  void add(int cls, double x) {
    n[cls] += 1;
    const double delta = x - mean[cls];
    mean[cls] += delta / n[cls];
    m2[cls] += delta * (x - mean[cls]);
  }
  double t() const {
    if (n[0] < 2 || n[1] < 2) return 0;
    const double v0 = m2[0] / (n[0] - 1), v1 = m2[1] / (n[1] - 1);
    const double se = std::sqrt(v0 / n[0] + v1 / n[1]);
    return se > 0 ? (mean[0] - mean[1]) / se : 0;
  }
};

struct Sample {
  int cls;
  std::uint64_t time;
};

struct Outcome {
  double tAll;         // over every sample
  double tMax;         // largest |t| over every crop, and the uncropped one
  double cropAt;       // the percentile where it was found (1 for no crop)
  double mean[2];      // class means, all samples
  double median[2];
};

double percentileOf(const std::vector<std::uint64_t>& sorted, double p) {
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[i]);
}

Outcome analyse(const std::vector<Sample>& samples) {
  std::vector<std::uint64_t> all;
  std::vector<std::uint64_t> byClass[2];
  for (const Sample& s : samples) {
    all.push_back(s.time);
    byClass[s.cls].push_back(s.time);
  }
  std::sort(all.begin(), all.end());
  for (auto& v : byClass) std::sort(v.begin(), v.end());
  Welch whole;
  for (const Sample& s : samples) whole.add(s.cls, static_cast<double>(s.time));
  Outcome out{whole.t(), std::fabs(whole.t()), 1.0, {whole.mean[0], whole.mean[1]},
              {percentileOf(byClass[0], 0.5), percentileOf(byClass[1], 0.5)}};
  constexpr int kCrops = 100;
  for (int k = 1; k <= kCrops; ++k) {
    const double p = 1 - std::pow(0.5, 10.0 * k / kCrops);
    const double threshold = percentileOf(all, p);
    Welch cropped;
    for (const Sample& s : samples) {
      if (static_cast<double>(s.time) < threshold) cropped.add(s.cls, static_cast<double>(s.time));
    }
    if (std::fabs(cropped.t()) > out.tMax) {
      out.tMax = std::fabs(cropped.t());
      out.cropAt = p;
    }
  }
  return out;
}

// Runs `perClass` samples of each class in random order (a shuffled sequence of exactly that
// many of each), after a warm-up of 1% that is not kept. `call(cls, i)` makes one call for a
// sample of class cls and returns whether its result was the one that class must give; it is
// timed as a whole, its input chosen before the clock starts.
using Prepare = std::function<void(int cls, std::mt19937_64& rng)>;
using Call = std::function<bool()>;

std::vector<Sample> measure(std::size_t perClass, const Prepare& prepare, const Call& call,
                            std::mt19937_64& rng) {
  std::vector<int> order(2 * perClass);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i % 2);
  std::shuffle(order.begin(), order.end(), rng);
  const std::size_t warmUp = order.size() / 100;
  std::vector<Sample> samples;
  samples.reserve(order.size());
  for (std::size_t i = 0; i < warmUp + order.size(); ++i) {
    const int cls = i < warmUp ? static_cast<int>(i % 2) : order[i - warmUp];
    prepare(cls, rng);
    const std::uint64_t start = ticks();
    const bool ok = call();
    const std::uint64_t end = ticks();
    if (!ok) die("a call of class " + std::to_string(cls) + " gave the wrong result");
    if (i >= warmUp) samples.push_back({cls, end - start});
  }
  return samples;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void report(const char* name, const char* classes, std::size_t perClass, const Outcome& o,
            double seconds) {
  std::printf("%s (%s): %zu samples a class, %.0f s\n", name, classes, perClass, seconds);
  std::printf("  means %.0f / %.0f %s, medians %.0f / %.0f\n", o.mean[0], o.mean[1], kUnit,
              o.median[0], o.median[1]);
  std::printf("  t over all samples %+.2f; max |t| %.2f", o.tAll, o.tMax);
  if (o.cropAt < 1) {
    std::printf(" (samples below the %.4g percentile)", 100 * o.cropAt);
  } else {
    std::printf(" (all samples)");
  }
  std::printf(" -> %s\n", o.tMax > 4.5 ? "DIFFERS (|t| > 4.5)" : "no difference found");
  std::fflush(stdout);
}

// The fixtures: a user holding the master key, the master public key.
struct Inputs {
  Bytes password, salt, sealed, userPublic, wrapped, masterPublic;
  std::string hash;
  Bytes hashPassword;
};

Inputs readInputs() {
  try {
    const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
    const auto b64 = [](const kestrove_test::FixtureRecord& r, std::string_view field) {
      auto bytes = kestrove::base64DecodeOne(r.at(field));
      if (!bytes) die("fixture: " + bytes.error().message);
      return std::move(*bytes);
    };
    const auto& c = records.at(0);
    const auto bcrypt = kestrove_test::ReadFixture("bcrypt_kat.txt").at(0);
    return Inputs{kestrove_test::FromHex(c.at("password")), b64(c, "uSalt"), b64(c, "uPri"),
                  b64(c, "uPub"), b64(c, "umPri"), b64(c, "mPub"), bcrypt.at("hash"),
                  kestrove_test::FromHex(bcrypt.at("password"))};
  } catch (const std::exception& e) {
    die(e.what());
  }
}

Bytes randomBytes(std::size_t n, std::mt19937_64& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// m^65537 mod N as k bytes: a ciphertext whose decryption is exactly the encoded message m.
Bytes rawEncrypt(const Bytes& masterPublic, const Bytes& m) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_bin2bn(masterPublic.data(), static_cast<int>(masterPublic.size()), nullptr);
  BIGNUM* x = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
  BIGNUM* e = BN_new();
  Bytes out(masterPublic.size());
  if (ctx == nullptr || n == nullptr || x == nullptr || e == nullptr ||
      BN_set_word(e, kestrove::kPublicExponent) != 1 || BN_mod_exp(x, x, e, n, ctx) != 1 ||
      BN_bn2binpad(x, out.data(), static_cast<int>(out.size())) < 0) {
    die("raw RSA encryption failed");
  }
  BN_free(e);
  BN_free(x);
  BN_free(n);
  BN_CTX_free(ctx);
  return out;
}

constexpr std::size_t kPool = 512;  // distinct inputs of each class, drawn from at random

struct Pools {
  std::vector<Bytes> cls[2];
};

void runDecrypt(const char* name, const char* classes, const kestrove::UnlockedMaster& handle,
                const Pools& pools, std::size_t perClass, std::array<bool, 2> succeeds,
                std::mt19937_64& rng) {
  const Bytes* input = nullptr;
  bool mustSucceed = false;
  const auto prepare = [&](int cls, std::mt19937_64& r) {
    input = &pools.cls[cls][r() % kPool];
    mustSucceed = succeeds[static_cast<std::size_t>(cls)];
  };
  const auto call = [&] { return handle.Decrypt(*input).has_value() == mustSucceed; };
  const auto start = std::chrono::steady_clock::now();
  const auto samples = measure(perClass, prepare, call, rng);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(name, classes, perClass, analyse(samples), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t decryptSamples = 100000, paddingSamples = 100000, passwordSamples = 20000;
  std::vector<std::string> tests;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto number = [&](std::string_view prefix, std::size_t& to) {
      if (arg.substr(0, prefix.size()) != prefix) return false;
      to = std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
      if (to < 100) die("too few samples: " + std::string(arg));
      return true;
    };
    if (number("--decrypt=", decryptSamples) || number("--padding=", paddingSamples) ||
        number("--password=", passwordSamples)) {
      continue;
    }
    if (arg == "decrypt" || arg == "padding" || arg == "control" || arg == "password" ||
        arg == "password-hash" || arg == "password-control") {
      tests.emplace_back(arg);
      continue;
    }
    die("usage: kestrove_ct_timing [--decrypt=N] [--padding=N] [--password=N] "
        "[decrypt|padding|control|password|password-hash|password-control...]");
  }
  if (tests.empty()) {
    tests = {"decrypt", "padding", "control", "password", "password-hash", "password-control"};
  }
  const auto wants = [&](std::string_view t) {
    return std::find(tests.begin(), tests.end(), t) != tests.end();
  };

  const Inputs in = readInputs();
  std::mt19937_64 rng(std::random_device{}());
  const auto began = std::chrono::steady_clock::now();
  std::printf("load average at the start: %s; timer: %s\n", loadAverage().c_str(), kUnit);

  if (wants("decrypt") || wants("padding") || wants("control")) {
    auto handle = kestrove::UnlockedMaster::Unlock(in.password, in.salt, in.sealed,
                                                   in.userPublic, in.wrapped, in.masterPublic);
    if (!handle) die("Unlock: " + handle.error().message);
    if (!handle->UsesCrt()) die("Unlock did not recover the master key's primes");
    const std::size_t k = in.masterPublic.size();
    if (wants("decrypt")) {
      Pools pools;
      for (std::size_t i = 0; i < kPool; ++i) {
        auto c = kestrove::Encrypt(in.masterPublic, randomBytes(32, rng));
        if (!c) die("Encrypt: " + c.error().message);
        pools.cls[0].push_back(std::move(*c));
        // A random number below N: its first byte below N's, the rest at random.
        Bytes bad = randomBytes(k, rng);
        bad[0] = static_cast<std::uint8_t>(bad[0] % in.masterPublic[0]);
        pools.cls[1].push_back(std::move(bad));
      }
      runDecrypt("UnlockedMaster::Decrypt", "valid / invalid ciphertext", *handle, pools,
                 decryptSamples, {true, false}, rng);
    }
    if (wants("padding")) {
      Pools pools;
      for (std::size_t i = 0; i < kPool; ++i) {
        // Encoded messages below N: leading byte zero, or one from 1 to N's leading byte - 1.
        Bytes zero = randomBytes(k, rng), nonZero = randomBytes(k, rng);
        zero[0] = 0;
        nonZero[0] = static_cast<std::uint8_t>(1 + nonZero[0] % (in.masterPublic[0] - 1));
        pools.cls[0].push_back(rawEncrypt(in.masterPublic, zero));
        pools.cls[1].push_back(rawEncrypt(in.masterPublic, nonZero));
      }
      runDecrypt("UnlockedMaster::Decrypt", "invalid: leading byte zero / non-zero", *handle,
                 pools, paddingSamples, {false, false}, rng);
    }
    if (wants("control")) {
      Pools pools;
      for (auto& pool : pools.cls) {
        for (std::size_t i = 0; i < kPool; ++i) {
          auto c = kestrove::Encrypt(in.masterPublic, randomBytes(32, rng));
          if (!c) die("Encrypt: " + c.error().message);
          pool.push_back(std::move(*c));
        }
      }
      runDecrypt("UnlockedMaster::Decrypt, control", "valid / valid ciphertext", *handle, pools,
                 decryptSamples, {true, true}, rng);
    }
  }

  // CheckPassword, three ways. The wrong hash has the right one's salt and cost, so that the
  // same password costs the same bcrypt with either.
  const auto passwordTest = [&](const char* classes, const Bytes& password0,
                                const std::string& hash0, bool result0, const Bytes& password1,
                                const std::string& hash1, bool result1) {
    const Bytes* password = nullptr;
    const std::string* hash = nullptr;
    bool expected = false;
    const auto prepare = [&](int cls, std::mt19937_64&) {
      password = cls == 0 ? &password0 : &password1;
      hash = cls == 0 ? &hash0 : &hash1;
      expected = cls == 0 ? result0 : result1;
    };
    const auto call = [&] {
      auto r = kestrove::CheckPassword(*password, *hash);
      return r && *r == expected;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto samples = measure(passwordSamples, prepare, call, rng);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report("CheckPassword, cost 4", classes, passwordSamples, analyse(samples), seconds);
  };
  const Bytes right = in.hashPassword;
  Bytes wrong = right, wrong2 = right;
  wrong.back() ^= 0x01;  // same length, one bit apart
  wrong2.back() ^= 0x02;
  // The first character of the hash proper (after "$2a$04$" and 22 of salt): a comparison that
  // stopped at the first difference would stop there.
  std::string otherHash = in.hash;
  char& first = otherHash.at(otherHash.size() - 31);
  first = first == 'a' ? 'b' : 'a';
  if (wants("password")) {
    passwordTest("right / wrong password", right, in.hash, true, wrong, in.hash, false);
  }
  if (wants("password-hash")) {
    passwordTest("its hash / a hash differing in its first character", right, in.hash, true, right,
                 otherHash, false);
  }
  if (wants("password-control")) {
    passwordTest("two wrong passwords", wrong, in.hash, false, wrong2, in.hash, false);
  }
  std::printf("load average at the end: %s; total %.0f s\n", loadAverage().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return 0;
}

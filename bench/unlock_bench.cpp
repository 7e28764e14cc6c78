// SPDX-License-Identifier: Apache-2.0
// Unlock once, decrypt many, against Decrypt per call: the time of one decryption through an
// unlocked handle over the time of one whole Decrypt (unsealing, unwrapping and decrypting),
// for the same credentials and ciphertext. Target: at most 0.2.
//
// Both are measured in one run, twice: as separate benchmarks with their repetitions interleaved
// at random, and paired, one call of each per iteration in alternating order, each timed on this
// thread's CPU clock, so that a shared machine's drift hits both sides of the ratio alike. The
// cost of Unlock itself and the number of decryptions after which it has paid for itself are
// reported too, and the cost of unlocking a forged master key (a prime N with D = E^-1 mod N - 1,
// wrapped for the same user), whose search for the primes runs all its attempts.
//
// Rewrap, a rotation's step, is measured against what a caller would do without it (a handle's
// Decrypt, then Encrypt under the new key, the plaintext passing through the caller), alone and
// paired; and a decryption through a handle with limits against one without, for the cost of
// the counting.
//
// Usage: kestrove_unlock_bench [Google Benchmark flags]; random interleaving is on unless the
// flags say otherwise.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include "base64url.hpp"
#include "bench_common.hpp"
#include "fixture_reader.hpp"
#include "funcs.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;
using kestrove::bench::Call;
using kestrove::bench::formatTime;
using kestrove::bench::mean;
using kestrove::bench::median;
using kestrove::bench::Paired;
using kestrove::bench::Ratio;
using kestrove::bench::ratioOfMeans;
using kestrove::bench::Timed;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_unlock_bench: %s\n", what.c_str());
  std::exit(1);
}

// A user's stored credentials holding the master key, and a short record encrypted under it.
struct Inputs {
  Bytes password, salt, sealed, userPublic, wrapped, masterPublic, ciphertext, plaintext;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    try {
      const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
      const auto b64 = [](const kestrove_test::FixtureRecord& r, std::string_view field) {
        auto bytes = kestrove::base64DecodeOne(r.at(field));
        if (!bytes) die("fixture: " + bytes.error().message);
        return std::move(*bytes);
      };
      const auto& c = records.at(0);
      const auto& text = records.at(1);
      return Inputs{kestrove_test::FromHex(c.at("password")), b64(c, "uSalt"), b64(c, "uPri"),
                    b64(c, "uPub"), b64(c, "umPri"), b64(c, "mPub"), b64(text, "ciphertext"),
                    kestrove_test::FromHex(text.at("plaintext"))};
    } catch (const std::exception& e) {
      die(e.what());
    }
  }();
  return in;
}

const kestrove::UnlockedMaster& handle() {
  static const kestrove::UnlockedMaster unlocked = [] {
    const Inputs& in = inputs();
    auto h = kestrove::UnlockedMaster::Unlock(in.password, in.salt, in.sealed, in.userPublic,
                                              in.wrapped, in.masterPublic);
    if (!h) die("Unlock: " + h.error().message);
    if (!h->UsesCrt()) die("Unlock did not recover the master key's primes");
    return std::move(*h);
  }();
  return unlocked;
}

// A handle with limits that the benchmark never reaches, to time their bookkeeping.
const kestrove::UnlockedMaster& limitedHandle() {
  static const kestrove::UnlockedMaster unlocked = [] {
    const Inputs& in = inputs();
    const kestrove::UnlockedMaster::Limits limits{.maxUses = ~std::uint64_t{0} - 1,
                                                  .idle = std::chrono::seconds(3600),
                                                  .maxAge = std::chrono::seconds(86400)};
    auto h = kestrove::UnlockedMaster::Unlock(in.password, in.salt, in.sealed, in.userPublic,
                                              in.wrapped, in.masterPublic, limits);
    if (!h) die("Unlock: " + h.error().message);
    return std::move(*h);
  }();
  return unlocked;
}

bool decryptLimited() {
  const Inputs& in = inputs();
  auto r = limitedHandle().Decrypt(in.ciphertext);
  return r && std::equal(r->begin(), r->end(), in.plaintext.begin(), in.plaintext.end());
}

// The record moved to a master public key (the same one: the cost does not depend on which).
bool rewrapOnce() {
  const Inputs& in = inputs();
  auto r = handle().Rewrap(in.masterPublic, in.ciphertext);
  return r && r->size() == in.masterPublic.size();
}

bool decryptThenEncrypt() {
  const Inputs& in = inputs();
  auto plain = handle().Decrypt(in.ciphertext);
  if (!plain) return false;
  auto r = kestrove::Encrypt(in.masterPublic, *plain);
  return r && r->size() == in.masterPublic.size();
}

// One call of each side; true when it gave the expected plaintext.
bool decryptOnce() {
  const Inputs& in = inputs();
  auto r = kestrove::Decrypt(in.password, in.salt, in.sealed, in.userPublic, in.wrapped,
                             in.masterPublic, in.ciphertext);
  return r && std::equal(r->begin(), r->end(), in.plaintext.begin(), in.plaintext.end());
}

bool decryptUnlocked() {
  const Inputs& in = inputs();
  auto r = handle().Decrypt(in.ciphertext);
  return r && std::equal(r->begin(), r->end(), in.plaintext.begin(), in.plaintext.end());
}

// The fixture user's credentials with the master key replaced by a forged one of the master
// key's size: a prime N, D = E^-1 mod N - 1.
struct Forged {
  Bytes wrapped, masterPublic;
};

const Forged& forged() {
  static const Forged made = [] {
    kestrove::RsaPrivateKey key;
    key.N.reset(BN_new());
    kestrove::Bn nMinus1(BN_new()), e(BN_new());
    kestrove::OsslPtr<BN_CTX> ctx(BN_CTX_new());
    if (!key.N || !nMinus1 || !e || !ctx || BN_set_word(e.get(), key.E) != 1) die("out of memory");
    do {
      if (BN_generate_prime_ex2(key.N.get(), kestrove::kMasterKeyBits, 0, nullptr, nullptr,
                                nullptr, ctx.get()) != 1 ||
          BN_sub(nMinus1.get(), key.N.get(), BN_value_one()) != 1) {
        die("prime generation failed");
      }
      key.D.reset(BN_mod_inverse(nullptr, e.get(), nMinus1.get(), ctx.get()));
    } while (!key.D);
    auto user = kestrove::DecodePublic(inputs().userPublic);
    if (!user) die("fixture: " + user.error().message);
    auto wrapped = kestrove::EncryptCCPrivateKey(*user, key);
    if (!wrapped) die("wrapping the forged key: " + wrapped.error().message);
    return Forged{std::move(*wrapped), kestrove::EncodePublic(kestrove::RsaPublicKey{
                                           std::move(key.N), key.E})};
  }();
  return made;
}

// The forged key unlocks (the handle decrypts without CRT, as Decrypt does).
bool unlockForged() {
  const Inputs& in = inputs();
  auto h = kestrove::UnlockedMaster::Unlock(in.password, in.salt, in.sealed, in.userPublic,
                                            forged().wrapped, forged().masterPublic);
  return h && !h->UsesCrt();
}

bool unlockOnce() {
  const Inputs& in = inputs();
  auto h = kestrove::UnlockedMaster::Unlock(in.password, in.salt, in.sealed, in.userPublic,
                                            in.wrapped, in.masterPublic);
  return h && h->UsesCrt();
}

constexpr double kTarget = 0.2;
constexpr const char* kUnlocked = "UnlockedMaster::Decrypt";
constexpr const char* kDecrypt = "Decrypt";
constexpr const char* kUnlock = "UnlockedMaster::Unlock";
constexpr const char* kUnlockForged = "UnlockedMaster::Unlock/forged";
constexpr const char* kPaired = "pair/UnlockedMaster::Decrypt:Decrypt";
constexpr const char* kRewrap = "UnlockedMaster::Rewrap";
constexpr const char* kDecryptEncrypt = "UnlockedMaster::Decrypt+Encrypt";
constexpr const char* kPairedRewrap = "pair/UnlockedMaster::Rewrap:Decrypt+Encrypt";
constexpr const char* kLimited = "UnlockedMaster::Decrypt/limited";

// The usual console output, then the ratio table from the repetitions it saw.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    runs_.add(reports);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    const auto& op = runs_.seconds[kUnlocked];
    const auto& floor = runs_.seconds[kDecrypt];
    const auto& unlock = runs_.seconds[kUnlock];
    const auto& unlockForged = runs_.seconds[kUnlockForged];
    std::fprintf(out, "\nUnlock once, decrypt many: CPU time per call (mean, median over %zu "
                      "repetitions)\n\n", floor.size());
    std::fprintf(out, "| measurement | mean | median |\n|---|---|---|\n");
    for (const auto& [label, samples] :
         {std::pair{kUnlocked, &op}, std::pair{kDecrypt, &floor}, std::pair{kUnlock, &unlock},
          std::pair{kUnlockForged, &unlockForged}}) {
      if (samples->empty()) continue;
      std::fprintf(out, "| %s | %s | %s |\n", label, formatTime(mean(*samples)).c_str(),
                   formatTime(median(*samples)).c_str());
    }
    std::fprintf(out, "\n| ratio (handle's decryption / Decrypt) | value | target <= %.1f |\n"
                      "|---|---|---|\n", kTarget);
    const auto row = [&](const char* how, const std::vector<double>& a,
                         const std::vector<double>& b) {
      if (a.empty() || b.empty()) return;
      const Ratio r = ratioOfMeans(a, b);
      std::fprintf(out, "| %s | %.3f ± %.3f | %s |\n", how, r.value, r.sem,
                   r.value <= kTarget ? "holds" : "MISSED");
    };
    row("separate benchmarks, repetitions interleaved", op, floor);
    row("paired, alternating calls", runs_.first[kPaired], runs_.second[kPaired]);
    if (!unlock.empty() && !op.empty() && !floor.empty() && mean(floor) > mean(op)) {
      std::fprintf(out, "\nUnlock costs %.1f whole Decrypts; it has paid for itself after %.1f "
                        "decryptions through the handle.\n",
                   mean(unlock) / mean(floor), mean(unlock) / (mean(floor) - mean(op)));
    }
    const auto& rewrap = runs_.seconds[kRewrap];
    const auto& decryptEncrypt = runs_.seconds[kDecryptEncrypt];
    const auto& limited = runs_.seconds[kLimited];
    std::fprintf(out, "\n| rotation and limits | mean | median | ratio |\n|---|---|---|---|\n");
    const auto timeRow = [&](const char* label, const std::vector<double>& a,
                             const std::vector<double>& b) {
      if (a.empty()) return;
      std::string ratio = "";
      if (!b.empty()) {
        const Ratio r = ratioOfMeans(a, b);
        char text[64];
        std::snprintf(text, sizeof text, "%.3f ± %.3f", r.value, r.sem);
        ratio = text;
      }
      std::fprintf(out, "| %s | %s | %s | %s |\n", label, formatTime(mean(a)).c_str(),
                   formatTime(median(a)).c_str(), ratio.c_str());
    };
    timeRow(kRewrap, rewrap, decryptEncrypt);
    timeRow(kDecryptEncrypt, decryptEncrypt, {});
    timeRow(kLimited, limited, op);
    if (!runs_.first[kPairedRewrap].empty()) {
      const Ratio r = ratioOfMeans(runs_.first[kPairedRewrap], runs_.second[kPairedRewrap]);
      std::fprintf(out, "\nRewrap over Decrypt+Encrypt, paired: %.3f ± %.3f\n", r.value, r.sem);
    }
    if (!unlock.empty() && !unlockForged.empty()) {
      const Ratio r = ratioOfMeans(unlockForged, unlock);
      std::fprintf(out, "\nUnlocking the forged key costs %.2f ± %.2f genuine unlocks "
                        "(target: about 2 at most).\n", r.value, r.sem);
    }
  }

 private:
  kestrove::bench::Repetitions runs_{"op_s", "floor_s"};
};

}  // namespace

int main(int argc, char** argv) {
  kestrove::InitCrypto();
  std::vector<char*> args(argv, argv + argc);
  bool interleavingGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving")) {
      interleavingGiven = true;
    }
  }
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!interleavingGiven) args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  // Fixtures read and the handle unlocked before any clock runs.
  (void)inputs();
  (void)handle();
  (void)forged();

  constexpr int kRepetitions = 20;
  benchmark::RegisterBenchmark(kUnlocked, Timed, [] { return Call(decryptUnlocked); })
      ->MinTime(0.2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kDecrypt, Timed, [] { return Call(decryptOnce); })
      ->MinTime(0.2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kUnlock, Timed, [] { return Call(unlockOnce); })
      ->MinTime(0.3)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kUnlockForged, Timed, [] { return Call(unlockForged); })
      ->MinTime(0.3)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  const std::vector<kestrove::bench::MakeCall> decryptFloor{[] { return Call(decryptOnce); }};
  benchmark::RegisterBenchmark(kPaired, Paired, [] { return Call(decryptUnlocked); },
                               decryptFloor)
      ->MinTime(0.3)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

  (void)limitedHandle();
  benchmark::RegisterBenchmark(kRewrap, Timed, [] { return Call(rewrapOnce); })
      ->MinTime(0.2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kDecryptEncrypt, Timed, [] { return Call(decryptThenEncrypt); })
      ->MinTime(0.2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kLimited, Timed, [] { return Call(decryptLimited); })
      ->MinTime(0.2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  const std::vector<kestrove::bench::MakeCall> rewrapFloor{[] { return Call(decryptThenEncrypt); }};
  benchmark::RegisterBenchmark(kPairedRewrap, Paired, [] { return Call(rewrapOnce); },
                               rewrapFloor)
      ->MinTime(0.3)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

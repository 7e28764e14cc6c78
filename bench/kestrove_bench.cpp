// SPDX-License-Identifier: Apache-2.0
// Times every library operation and, in the same run, the bare OpenSSL or Nettle calls it is
// built from, then prints each operation's ratio to that floor. Ratios are the point: this
// machine is shared and its absolute speed drifts, but two measurements taken side by side
// (with --benchmark_enable_random_interleaving, repetition by repetition) drift together.
//
// Usage: kestrove_bench [--keys=N] [--target-keys=M] [--keygen-only] [Google Benchmark flags]
//   --keys=N         keys generated per key-generation benchmark (default 60): key generation
//                    time has a long tail, so its mean needs many samples;
//   --target-keys=M  the same for the 3584-bit key generations (default 150), whose ratio has a
//                    target: with OpenSSL's spread (a standard deviation of about 60% of the
//                    mean) 150 keys a side give the ratio a standard error near 0.02;
//   --keygen-only    only the key generations and the runs of newUser and setup.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nettle/blowfish.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "base64url.hpp"
#include "bench_common.hpp"
#include "bcrypt.hpp"
#include "fixture_reader.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "ossl.hpp"

#ifndef KESTROVE_BINARY
#error "KESTROVE_BINARY must name the built kestrove binary (a string literal)"
#endif

namespace {

using kestrove::ByteView;
using kestrove::Bytes;
using kestrove::OsslPtr;
using kestrove::bench::Call;
using kestrove::bench::MakeCall;
using kestrove::bench::formatTime;
using kestrove::bench::Paired;
using kestrove::bench::Timed;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_bench: %s\n", what.c_str());
  std::exit(1);
}

Bytes fromBase64(const std::string& text) {
  auto bytes = kestrove::base64DecodeOne(text);
  if (!bytes) die("fixture: " + bytes.error().message);
  return std::move(*bytes);
}

// A key file's number (hex of any length, "10001" included) as big-endian bytes.
Bytes fromHexNumber(const std::string& hex) {
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, hex.c_str()) != static_cast<int>(hex.size())) die("fixture: bad number");
  kestrove::Bn bn(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

const kestrove_test::FixtureRecord& record(const std::vector<kestrove_test::FixtureRecord>& all,
                                           std::string_view name) {
  for (const auto& r : all) {
    if (r.label() == name) return r;
  }
  die("fixture record '" + std::string(name) + "' missing");
}

// The fixed inputs: one user's stored credentials (holding the master key), a second user's
// public key, and data encrypted under the master key.
struct Inputs {
  // Numbers, big-endian, for the floors' keys.
  Bytes userN, userE, userD;      // 3584 bits
  Bytes masterN, masterE, masterD;  // 3072 bits
  // The credential set as the operations take it.
  Bytes password, salt, sealed, userPublic, wrapped, masterPublic, otherPublic, ciphertext;
  std::string userPublicText;  // uPub as the command line takes it
  std::string hash;  // bcrypt text of password at kBcryptCost
  Bytes plaintext;   // what Encrypt encrypts: as long as a typical short record
};

const Inputs& inputs() {
  static const Inputs in = [] {
    try {
      using kestrove_test::FromHex;
      using kestrove_test::ReadFixture;
      Inputs r;
      const auto user = ReadFixture("user_key.txt");
      const auto& a = record(user, "user_a");
      r.userN = fromHexNumber(a.at("n"));
      r.userE = fromHexNumber(a.at("e"));
      r.userD = fromHexNumber(a.at("d"));
      const auto master = ReadFixture("master_key.txt");
      const auto& m = record(master, "master");
      r.masterN = fromHexNumber(m.at("n"));
      r.masterE = fromHexNumber(m.at("e"));
      r.masterD = fromHexNumber(m.at("d"));
      const auto other = ReadFixture("user_b_key.txt");
      r.otherPublic = fromHexNumber(record(other, "user_b").at("n"));
      const auto kat = ReadFixture("decrypt_kat.txt");
      const auto& c = record(kat, "credentials");
      r.password = FromHex(c.at("password"));
      r.salt = fromBase64(c.at("uSalt"));
      r.sealed = fromBase64(c.at("uPri"));
      r.userPublic = fromBase64(c.at("uPub"));
      r.userPublicText = c.at("uPub");
      r.wrapped = fromBase64(c.at("umPri"));
      r.masterPublic = fromBase64(c.at("mPub"));
      const auto& t = record(kat, "text");
      r.ciphertext = fromBase64(t.at("ciphertext"));
      r.plaintext = FromHex(t.at("plaintext"));
      if (r.userPublic != r.userN || r.masterPublic != r.masterN) {
        die("decrypt_kat.txt does not match user_key.txt and master_key.txt");
      }
      auto hash = kestrove::BcryptNewHash(r.password);
      if (!hash) die("bcrypt: " + hash.error().message);
      r.hash = std::move(*hash);
      return r;
    } catch (const std::exception& e) {
      die(e.what());
    }
  }();
  return in;
}

// --- The floors: OpenSSL and Nettle called directly -------------------------------------------

OsslPtr<EVP_PKEY> rsaKey(const Bytes& n, const Bytes& e, const Bytes* d) {
  OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  kestrove::Bn bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  kestrove::Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  kestrove::Bn bd(d != nullptr ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr)
                               : nullptr);
  if (!bld || !bn || !be || (d != nullptr && !bd) ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1 ||
      (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get()) != 1)) {
    die("OSSL_PARAM_BLD");
  }
  OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    die("EVP_PKEY_fromdata");
  }
  return OsslPtr<EVP_PKEY>(raw);
}

bool setOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha3_224()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha3_224()) == 1;
}

// One call of an operation or of a floor: true on success. Whatever it needs is made when the
// call is made, before any clock runs.

// OpenSSL's own default RSA key generation: EVP_PKEY_keygen, e = 65537.
Call keygenFloor(int bits) {
  auto e = std::shared_ptr<BIGNUM>(BN_new(), BN_free);
  BN_set_word(e.get(), 65537);
  return [bits, e] {
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1 &&
                    EVP_PKEY_keygen(ctx.get(), &key) == 1;
    EVP_PKEY_free(key);
    return ok;
  };
}

// Key generation as the library did it before its own prime search: two primes from
// OpenSSL's BN_generate_prime_ex2 (at least 64 Miller-Rabin rounds each, the primes flagged
// constant-time), then the same D modulo (p-1)(q-1) and CRT values.
Call previousKeygen(int bits) {
  return [bits] {
    OsslPtr<BN_CTX> ctx(BN_CTX_secure_new());
    kestrove::Bn e(BN_new()), p(BN_new()), q(BN_new()), n(BN_new()), p1(BN_new()),
        q1(BN_new()), phi(BN_new()), g(BN_new()), dp(BN_new()), dq(BN_new());
    if (!ctx || !e || !p || !q || !n || !p1 || !q1 || !phi || !g || !dp || !dq ||
        BN_set_word(e.get(), 65537) != 1) {
      return false;
    }
    const auto prime = [&](BIGNUM* out, BIGNUM* minus1, int size) {
      BN_set_flags(out, BN_FLG_CONSTTIME);
      for (;;) {
        if (BN_generate_prime_ex2(out, size, 0, nullptr, nullptr, nullptr, ctx.get()) != 1 ||
            BN_sub(minus1, out, BN_value_one()) != 1 ||
            BN_gcd(g.get(), minus1, e.get(), ctx.get()) != 1) {
          return false;
        }
        if (BN_is_one(g.get())) return true;
      }
    };
    do {
      if (!prime(p.get(), p1.get(), bits - bits / 2) || !prime(q.get(), q1.get(), bits / 2) ||
          BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) {
        return false;
      }
    } while (BN_cmp(p.get(), q.get()) == 0 || BN_num_bits(n.get()) != bits);
    if (BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1) return false;
    BN_set_flags(phi.get(), BN_FLG_CONSTTIME);
    kestrove::Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
    if (!d) return false;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    kestrove::Bn qinv;
    return BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) == 1 &&
           BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) == 1 &&
           (qinv.reset(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get())), qinv != nullptr);
  };
}

// Whether a floor makes its key once (its calls then time the RSA operation alone, OpenSSL's
// per-key work amortised as in a long-lived process) or imports it for every call, as a
// one-shot process must: EVP_PKEY_fromdata, a context, OAEP set-up, then the operation. The
// per-key work includes the Montgomery set-up for N and, for private keys, the blinding values.
enum class KeyUse { kMadeOnce, kImportedEachCall };

// An RSA operation (EVP_PKEY_encrypt or EVP_PKEY_decrypt) under OAEP, SHA3-224 for the hash and
// MGF1, on a key of N and E, or N, E and D only as stored keys are.
struct OaepFloor {
  bool decrypt = false;
  const Bytes* n = nullptr;
  const Bytes* e = nullptr;
  const Bytes* d = nullptr;  // decrypt only
  const Bytes* input = nullptr;
  OsslPtr<EVP_PKEY> onceKey;
  OsslPtr<EVP_PKEY_CTX> onceCtx;
  std::vector<unsigned char> out;

  OsslPtr<EVP_PKEY_CTX> prepare(const OsslPtr<EVP_PKEY>& key) const {
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    const bool ok = ctx &&
                    (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) ==
                        1 &&
                    setOaep(ctx.get());
    if (!ok) die("OAEP set-up");
    return ctx;
  }

  bool run() {
    OsslPtr<EVP_PKEY> key;
    OsslPtr<EVP_PKEY_CTX> ctx;
    if (!onceCtx) {
      key = rsaKey(*n, *e, d);
      ctx = prepare(key);
    }
    EVP_PKEY_CTX* use = ctx ? ctx.get() : onceCtx.get();
    std::size_t len = out.size();
    return (decrypt ? EVP_PKEY_decrypt(use, out.data(), &len, input->data(), input->size())
                    : EVP_PKEY_encrypt(use, out.data(), &len, input->data(), input->size())) == 1;
  }
};

Call oaepFloor(bool decrypt, int bits, KeyUse use) {
  const Inputs& in = inputs();
  const bool user = bits == kestrove::kUserKeyBits;
  auto f = std::make_shared<OaepFloor>();
  f->decrypt = decrypt;
  f->n = user ? &in.userN : &in.masterN;
  f->e = user ? &in.userE : &in.masterE;
  if (decrypt) f->d = user ? &in.userD : &in.masterD;
  // What the operations decrypt: the wrapped master exponent under the user's key, a short
  // record under the master key. What Encrypt encrypts: that record.
  f->input = !decrypt ? &in.plaintext : user ? &in.wrapped : &in.ciphertext;
  f->out.resize(f->n->size());
  if (use == KeyUse::kMadeOnce) {
    f->onceKey = rsaKey(*f->n, *f->e, f->d);
    f->onceCtx = f->prepare(f->onceKey);
  }
  return [f] { return f->run(); };
}

// One bcrypt hash at the cost the tool uses, straight through Nettle.
Call bcryptFloor() {
  struct State {
    std::vector<std::uint8_t> key;
    std::size_t length = 0;
    std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<std::uint8_t, BLOWFISH_BCRYPT_HASH_SIZE + 1> out{};
  };
  auto st = std::make_shared<State>();
  const Inputs& in = inputs();
  st->key.assign(in.password.begin(), in.password.end());
  st->length = st->key.size();
  st->key.push_back(0);
  return [st] {
    static constexpr std::uint8_t kScheme[] = {'$', '2', 'b'};
    const int ok = blowfish_bcrypt_hash(st->out.data(), st->length, st->key.data(),
                                        sizeof kScheme, kScheme, kestrove::kBcryptCost,
                                        st->salt.data());
    benchmark::DoNotOptimize(st->out.data());
    return ok == 1;
  };
}

// --- The library's operations -----------------------------------------------------------------

Call opGenerateKeys(int bits) {
  return [bits] { return kestrove::GenerateKeys(bits).has_value(); };
}

Call opNewUser() {
  return [] { return kestrove::NewUser(inputs().password).has_value(); };
}

Call opSetup() {
  return [] { return kestrove::Setup(inputs().userPublic).has_value(); };
}

Call opEncrypt() {
  return [] {
    const Inputs& in = inputs();
    return kestrove::Encrypt(in.masterPublic, in.plaintext).has_value();
  };
}

Call opCheckPassword() {
  return [] {
    const Inputs& in = inputs();
    const auto r = kestrove::CheckPassword(in.password, in.hash);
    return r.has_value() && *r;
  };
}

Call opChangePassword() {
  return [] {
    const Inputs& in = inputs();
    static const Bytes newPassword{'n', 'e', 'w', ' ', 'p', 'a', 's', 's'};
    return kestrove::ChangePassword(in.password, newPassword, in.salt, in.sealed, in.userPublic)
        .has_value();
  };
}

Call opAuthorise() {
  return [] {
    const Inputs& in = inputs();
    return kestrove::Authorise(in.password, in.salt, in.sealed, in.userPublic, in.wrapped,
                               in.masterPublic, in.otherPublic)
        .has_value();
  };
}

Call opDecrypt() {
  return [] {
    const Inputs& in = inputs();
    const auto r = kestrove::Decrypt(in.password, in.salt, in.sealed, in.userPublic, in.wrapped,
                                     in.masterPublic, in.ciphertext);
    return r.has_value() && std::ranges::equal(*r, in.plaintext);
  };
}

// --- Whole processes ----------------------------------------------------------------------------

// fork, exec and wait for one run of `path` with no arguments, its output thrown away.
void Process(benchmark::State& state, const char* path) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) die("/dev/null");
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      state.SkipWithError("fork failed");
      break;
    }
    if (pid == 0) {
      ::dup2(devNull, STDOUT_FILENO);
      char* const argv[] = {const_cast<char*>(path), nullptr};
      ::execv(path, argv);
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("child failed");
      break;
    }
  }
  ::close(devNull);
}

// One run of a program per iteration, `argv[0]` its path, its standard output read through a
// pipe and its standard error thrown away; timed by the child's CPU time (user plus system,
// from wait4), so that other work on a shared machine does not count. A run fails when it
// exits non-zero or its output starts with "Error: " (kestrove reports errors with status 0).
void ProcessCpu(benchmark::State& state, const std::vector<std::string>& argv) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) die("/dev/null");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string out;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out.clear();
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.starts_with("Error: ")) {
      state.SkipWithError(("run failed: " + out.substr(0, out.find('\n'))).c_str());
      break;
    }
    const auto seconds = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    state.SetIterationTime(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
  ::close(devNull);
}

const char* opensslCommand() { return "/usr/bin/openssl"; }

// --- The ratio table ----------------------------------------------------------------------------

struct Samples {
  std::vector<double> seconds;  // one per repetition: time per iteration

  double mean() const { return kestrove::bench::mean(seconds); }
  double median() const { return kestrove::bench::median(seconds); }
  // The value that 99% of the repetitions do not exceed (nearest rank).
  double p99() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
  }
  // Standard error of the mean.
  double sem() const {
    const std::size_t n = seconds.size();
    if (n < 2) return 0;
    const double m = mean();
    double ss = 0;
    for (double s : seconds) ss += (s - m) * (s - m);
    return std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n));
  }
};

// A paired benchmark's repetitions: seconds per iteration of each side.
struct PairSamples {
  std::vector<double> op, floor;

  double ratio() const { return kestrove::bench::ratioOfMeans(op, floor).value; }
  double ratioSem() const { return kestrove::bench::ratioOfMeans(op, floor).sem; }
  double medianRatio() const {
    Samples ratios;
    for (std::size_t i = 0; i < op.size(); ++i) ratios.seconds.push_back(op[i] / floor[i]);
    return ratios.median();
  }
};

struct Row {
  std::string op;
  std::vector<std::string> floor;  // summed
  std::optional<double> target;    // on the ratio of means
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"GenerateKeys/3584", {"keygen/3584"}, 0.30},
      {"GenerateKeys/3584", {"prime_ex2/3584"}, std::nullopt},
      {"prime_ex2/3584", {"keygen/3584"}, std::nullopt},
      {"GenerateKeys/3072", {"keygen/3072"}, std::nullopt},
      {"GenerateKeys/3072", {"prime_ex2/3072"}, std::nullopt},
      {"prime_ex2/3072", {"keygen/3072"}, std::nullopt},
      {"NewUser", {"keygen/3584", "bcrypt10"}, std::nullopt},
      {"Setup", {"keygen/3072", "oaep_enc/3584"}, std::nullopt},
      {"process/newUser", {"process/genpkey/3584"}, 0.35},
      {"process/setup", {"process/genpkey/3072"}, 0.35},
      {"Encrypt", {"oaep_enc/3072"}, 1.50},
      {"Encrypt", {"oaep_enc_import/3072"}, std::nullopt},
      {"oaep_enc_import/3072", {"oaep_enc/3072"}, std::nullopt},
      {"CheckPassword", {"bcrypt10"}, 1.05},
      {"ChangePassword", {"oaep_dec_ned/3584", "bcrypt10"}, std::nullopt},
      {"Authorise", {"oaep_dec_ned/3584", "oaep_enc/3584"}, std::nullopt},
      {"Decrypt", {"oaep_dec_ned/3584", "oaep_dec_ned/3072"}, 1.10},
      {"Decrypt", {"oaep_dec_ned_import/3584", "oaep_dec_ned_import/3072"}, std::nullopt},
      {"oaep_dec_ned_import/3584", {"oaep_dec_ned/3584"}, std::nullopt},
      {"process/kestrove", {"process/true"}, std::nullopt},
  };
  return r;
}

// Paired benchmarks: "pair/<op>" reports op / floor per repetition.
struct PairRow {
  std::string op;
  std::string floor;
  std::optional<double> target;
};

const std::vector<PairRow>& pairRows() {
  static const std::vector<PairRow> r = {
      {"Encrypt", "oaep_enc/3072", 1.50},
      {"CheckPassword", "bcrypt10", 1.05},
      {"Decrypt", "oaep_dec_ned/3584 + oaep_dec_ned/3072", 1.10},
      {"Decrypt", "oaep_dec_ned_import/3584 + oaep_dec_ned_import/3072", std::nullopt},
  };
  return r;
}

std::string pairName(const PairRow& row) { return "pair/" + row.op + ":" + row.floor; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The console output, aggregates only (the repetitions are many), plus every repetition's time
// kept for the table printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    std::vector<Run> aggregates;
    for (const Run& run : reports) {
      if (run.error_occurred) {
        failures_.push_back(run.benchmark_name() + ": " + run.error_message);
        aggregates.push_back(run);
        continue;
      }
      if (run.run_type == Run::RT_Aggregate) {
        aggregates.push_back(run);
        continue;
      }
      const auto op = run.counters.find("op_s");
      const auto floor = run.counters.find("floor_s");
      if (op != run.counters.end() && floor != run.counters.end()) {
        PairSamples& p = pairs_[run.run_name.function_name];
        p.op.push_back(op->second.value);
        p.floor.push_back(floor->second.value);
        continue;
      }
      // Manual time (the children's CPU time) is kept where real time is.
      const bool real = run.run_name.time_type.starts_with("real") ||
                        run.run_name.time_type.starts_with("manual");
      const double t = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      samples_[key].seconds.push_back(t / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
    if (!aggregates.empty()) ConsoleReporter::ReportRuns(aggregates);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fflush(out);
    std::fprintf(out, "\nEvery operation against its floor: separate benchmarks, their repetitions "
                      "interleaved (ratio of means +- one standard error)\n\n");
    std::fprintf(out, "| operation | n | mean | median | floor | floor mean | floor median "
                      "| ratio of means | ratio of medians |\n");
    std::fprintf(out, "|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows()) {
      const auto ratio = separateRatio(row.op, row.floor);
      if (!ratio) continue;
      const Samples& s = samples_.at(row.op);
      std::fprintf(out, "| %s | %zu | %s | %s | %s | %s | %s | %.3f +- %.3f | %.3f |\n",
                   row.op.c_str(), s.seconds.size(), formatTime(s.mean()).c_str(),
                   formatTime(s.median()).c_str(), join(row.floor, " + ").c_str(),
                   formatTime(ratio->floorMean).c_str(), formatTime(ratio->floorMedian).c_str(),
                   ratio->value, ratio->sem, s.median() / ratio->floorMedian);
    }

    std::fprintf(out, "\nKey generation, one key (or one run) a repetition: its spread\n\n");
    std::fprintf(out, "| benchmark | n | mean | median | p99 | max |\n");
    std::fprintf(out, "|---|---|---|---|---|---|\n");
    for (const char* name : {"GenerateKeys/3584", "prime_ex2/3584", "keygen/3584",
                             "GenerateKeys/3072", "prime_ex2/3072", "keygen/3072", "NewUser",
                             "Setup", "process/newUser", "process/genpkey/3584",
                             "process/setup", "process/genpkey/3072"}) {
      const auto it = samples_.find(name);
      if (it == samples_.end()) continue;
      const Samples& s = it->second;
      std::fprintf(out, "| %s | %zu | %s | %s | %s | %s |\n", name, s.seconds.size(),
                   formatTime(s.mean()).c_str(), formatTime(s.median()).c_str(),
                   formatTime(s.p99()).c_str(),
                   formatTime(*std::max_element(s.seconds.begin(), s.seconds.end())).c_str());
    }

    std::fprintf(out, "\nPaired: operation and floor called alternately, one call each per "
                      "iteration, each call timed on the thread's CPU clock\n\n");
    std::fprintf(out, "| operation | floor | n | operation mean | floor mean | ratio of means "
                      "| median of ratios |\n");
    std::fprintf(out, "|---|---|---|---|---|---|---|\n");
    for (const PairRow& row : pairRows()) {
      const auto it = pairs_.find(pairName(row));
      if (it == pairs_.end()) continue;
      const PairSamples& p = it->second;
      std::fprintf(out, "| %s | %s | %zu | %s | %s | %.3f +- %.3f | %.3f |\n", row.op.c_str(),
                   row.floor.c_str(), p.op.size(), formatTime(kestrove::bench::mean(p.op)).c_str(),
                   formatTime(kestrove::bench::mean(p.floor)).c_str(), p.ratio(), p.ratioSem(),
                   p.medianRatio());
    }

    std::fprintf(out, "\nTargets (judged on the paired ratio where there is one: its two sides "
                      "are measured under the same conditions)\n\n");
    std::fprintf(out, "| operation | floor | target | paired ratio | separate ratio | verdict |\n");
    std::fprintf(out, "|---|---|---|---|---|---|\n");
    for (const Row& row : rows()) {
      if (!row.target) continue;
      const auto separate = separateRatio(row.op, row.floor);
      const PairSamples* paired = nullptr;
      for (const PairRow& pr : pairRows()) {
        if (pr.op == row.op && pr.floor == join(row.floor, " + ")) {
          if (const auto it = pairs_.find(pairName(pr)); it != pairs_.end()) paired = &it->second;
        }
      }
      if (!separate && paired == nullptr) continue;
      char pairedText[32] = "-", separateText[32] = "-";
      if (paired != nullptr) {
        std::snprintf(pairedText, sizeof pairedText, "%.3f +- %.3f", paired->ratio(),
                      paired->ratioSem());
      }
      if (separate) {
        std::snprintf(separateText, sizeof separateText, "%.3f +- %.3f", separate->value,
                      separate->sem);
      }
      const double judged = paired != nullptr ? paired->ratio() : separate->value;
      std::fprintf(out, "| %s | %s | <= %.2f | %s | %s | %s |\n", row.op.c_str(),
                   join(row.floor, " + ").c_str(), *row.target, pairedText, separateText,
                   judged <= *row.target ? "holds" : "MISSED");
    }

    std::fprintf(out, "\nFloors: keygen/B = EVP_PKEY_keygen, RSA, B bits, e = 65537; "
                      "prime_ex2/B = the library's key generation before its own prime search "
                      "(two BN_generate_prime_ex2 primes); "
                      "process/genpkey/B = a run of %s genpkey -algorithm RSA "
                      "-pkeyopt rsa_keygen_bits:B; process/newUser and process/setup = runs of "
                      "the kestrove binary, timed like genpkey by the child's CPU time; "
                      "oaep_dec_ned/B = EVP_PKEY_decrypt, OAEP SHA3-224, key of N, E, D only, "
                      "made once; oaep_enc/B = EVP_PKEY_encrypt, OAEP SHA3-224, key made once; "
                      "*_import/B = the same with the key imported for each call "
                      "(EVP_PKEY_fromdata, context, OAEP set-up); "
                      "bcrypt10 = Nettle blowfish_bcrypt_hash, cost 10; "
                      "process/true = fork, exec and wait of %s. "
                      "Times are CPU time, except process/kestrove and process/true "
                      "(wall clock).\n",
                 opensslCommand(), trueCommand());
    for (const auto& f : failures_) std::fprintf(out, "FAILED: %s\n", f.c_str());
    std::fflush(out);
  }

  static const char* trueCommand() {
    return ::access("/usr/bin/true", X_OK) == 0 ? "/usr/bin/true" : "/bin/true";
  }

  bool anyFailure() const { return !failures_.empty(); }

 private:
  struct Ratio {
    double value, sem, floorMean, floorMedian;
  };

  // Mean of op over the sum of the floors' means, with its standard error to first order.
  std::optional<Ratio> separateRatio(const std::string& op,
                                     const std::vector<std::string>& floor) const {
    const auto it = samples_.find(op);
    if (it == samples_.end()) return std::nullopt;
    double floorMean = 0, floorMedian = 0, floorVar = 0;
    for (const auto& f : floor) {
      const auto fit = samples_.find(f);
      if (fit == samples_.end()) return std::nullopt;
      floorMean += fit->second.mean();
      floorMedian += fit->second.median();
      floorVar += fit->second.sem() * fit->second.sem();
    }
    const Samples& s = it->second;
    const double value = s.mean() / floorMean;
    const double rel =
        std::sqrt(std::pow(s.sem() / s.mean(), 2) + floorVar / (floorMean * floorMean));
    return Ratio{value, value * rel, floorMean, floorMedian};
  }

  std::map<std::string, Samples> samples_;
  std::map<std::string, PairSamples> pairs_;
  std::vector<std::string> failures_;
};

}  // namespace

int main(int argc, char** argv) {
  kestrove::InitCrypto();
  int keys = 60;
  int targetKeys = 150;
  bool keygenOnly = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--keygen-only") {
      keygenOnly = true;
      continue;
    }
    if (a.starts_with("--keys=")) {
      keys = std::atoi(argv[i] + 7);
      if (keys < 2) die("--keys needs a number of at least 2");
      continue;
    }
    if (a.starts_with("--target-keys=")) {
      targetKeys = std::atoi(argv[i] + 14);
      if (targetKeys < 2) die("--target-keys needs a number of at least 2");
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  (void)inputs();  // read the fixtures before any clock runs

  using benchmark::RegisterBenchmark;
  const auto perKey = [](benchmark::internal::Benchmark* b, int count) {
    b->Iterations(1)->Repetitions(count)->Unit(benchmark::kMillisecond);
  };
  const auto quick = [](benchmark::internal::Benchmark* b, double minTime) {
    b->MinTime(minTime)->Repetitions(30)->Unit(benchmark::kMicrosecond);
  };
  const auto timed = [](const std::string& name, MakeCall make) {
    return RegisterBenchmark(name.c_str(), Timed, std::move(make));
  };
  // Key generation: OpenSSL's default, the library's previous method and its own, then whole
  // runs of the two modes that generate keys next to runs of openssl genpkey of the same size.
  const Inputs& in = inputs();
  for (int bits : {kestrove::kUserKeyBits, kestrove::kMasterKeyBits}) {
    const std::string b = "/" + std::to_string(bits);
    const int count = bits == kestrove::kUserKeyBits ? targetKeys : keys;
    perKey(timed("keygen" + b, [bits] { return keygenFloor(bits); }), count);
    perKey(timed("prime_ex2" + b, [bits] { return previousKeygen(bits); }), count);
    perKey(timed("GenerateKeys" + b, [bits] { return opGenerateKeys(bits); }), count);
    perKey(RegisterBenchmark(("process/genpkey" + b).c_str(), ProcessCpu,
                             std::vector<std::string>{opensslCommand(), "genpkey", "-algorithm",
                                                      "RSA", "-pkeyopt",
                                                      "rsa_keygen_bits:" + std::to_string(bits)})
               ->UseManualTime(),
           keys);
  }
  perKey(RegisterBenchmark("process/newUser", ProcessCpu,
                           std::vector<std::string>{KESTROVE_BINARY, "-mode=newUser",
                                                    "-uPass=bench password"})
             ->UseManualTime(),
         keys);
  perKey(RegisterBenchmark("process/setup", ProcessCpu,
                           std::vector<std::string>{KESTROVE_BINARY, "-mode=setup",
                                                    "-uPub=" + in.userPublicText})
             ->UseManualTime(),
         keys);
  perKey(timed("NewUser", opNewUser), keys);
  perKey(timed("Setup", opSetup), keys);
  // The rest of those two operations' floors: short next to a key.
  quick(timed("bcrypt10", bcryptFloor), 0.3);
  quick(timed("oaep_enc/" + std::to_string(kestrove::kUserKeyBits),
              [] { return oaepFloor(false, kestrove::kUserKeyBits, KeyUse::kMadeOnce); }),
        0.1);
  if (keygenOnly) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.anyFailure() ? 1 : 0;
  }

  for (int bits : {kestrove::kUserKeyBits, kestrove::kMasterKeyBits}) {
    const std::string b = "/" + std::to_string(bits);
    if (bits != kestrove::kUserKeyBits) {
      quick(timed("oaep_enc" + b, [bits] { return oaepFloor(false, bits, KeyUse::kMadeOnce); }),
            0.1);
    }
    quick(timed("oaep_dec_ned" + b, [bits] { return oaepFloor(true, bits, KeyUse::kMadeOnce); }),
          0.2);
    quick(timed("oaep_dec_ned_import" + b,
                [bits] { return oaepFloor(true, bits, KeyUse::kImportedEachCall); }),
          0.2);
    quick(timed("oaep_enc_import" + b,
                [bits] { return oaepFloor(false, bits, KeyUse::kImportedEachCall); }),
          0.1);
  }
  quick(timed("Encrypt", opEncrypt), 0.1);
  quick(timed("CheckPassword", opCheckPassword), 0.3);
  quick(timed("ChangePassword", opChangePassword), 0.3);
  quick(timed("Authorise", opAuthorise), 0.2);
  quick(timed("Decrypt", opDecrypt), 0.2);
  // Wall clock: the work happens in the child, which CPU time of this process does not see.
  quick(RegisterBenchmark("process/kestrove", Process, KESTROVE_BINARY)->UseRealTime(), 0.2);
  quick(RegisterBenchmark("process/true", Process, RatioReporter::trueCommand())->UseRealTime(),
        0.2);

  // The targets' ratios once more, measured in alternation.
  const auto dec = [](int bits, KeyUse use) -> MakeCall {
    return [bits, use] { return oaepFloor(true, bits, use); };
  };
  const std::vector<MakeCall> pairFloors[] = {
      {[] { return oaepFloor(false, kestrove::kMasterKeyBits, KeyUse::kMadeOnce); }},
      {bcryptFloor},
      {dec(kestrove::kUserKeyBits, KeyUse::kMadeOnce),
       dec(kestrove::kMasterKeyBits, KeyUse::kMadeOnce)},
      {dec(kestrove::kUserKeyBits, KeyUse::kImportedEachCall),
       dec(kestrove::kMasterKeyBits, KeyUse::kImportedEachCall)},
  };
  const MakeCall pairOps[] = {opEncrypt, opCheckPassword, opDecrypt, opDecrypt};
  const double pairMinTime[] = {0.1, 0.3, 0.3, 0.3};
  for (std::size_t i = 0; i < pairRows().size(); ++i) {
    RegisterBenchmark(pairName(pairRows()[i]).c_str(), Paired, pairOps[i], pairFloors[i])
        ->MinTime(pairMinTime[i])
        ->Repetitions(40)
        ->Unit(benchmark::kMicrosecond);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.anyFailure() ? 1 : 0;
}

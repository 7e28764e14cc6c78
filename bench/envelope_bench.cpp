// SPDX-License-Identifier: Apache-2.0
// Envelopes against their floors, each pair timed in alternation (Paired) with the repetitions
// of all pairs interleaved in one run:
//   seal/1MiB      EnvelopeEncrypt of 1 MiB   vs one OAEP encryption + AES-256-GCM over 1 MiB
//   open/1MiB      EnvelopeDecrypt of 1 MiB   vs one OAEP decryption (CRT) + AES-256-GCM open
//                  (the floors call libcrypto alone, with the fixture master key)
//   rewrap/1MiB    EnvelopeRewrap of a 1 MiB envelope vs of a 100-byte one
//   read/10KiB     a 10 KiB record read through an unlocked key: one envelope opened vs 32
//                  pieces of at most 326 bytes, each its own OAEP ciphertext (op: envelope)
//   read+unlock    the same, each read with its own unlock first, as a one-shot reader does
// Each line reports op_s and floor_s per iteration; the ratio of their means is op / floor.
// Build with -DKESTROVE_BUILD_BENCH=ON; run build-bench/bench/kestrove_envelope_bench.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64url.hpp"
#include "bench_common.hpp"
#include "envelope.hpp"
#include "fixture_reader.hpp"
#include "keys.hpp"
#include "ossl.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;
using kestrove::OsslPtr;
using kestrove::bench::Call;
using kestrove::bench::Paired;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "envelope_bench: %s\n", what.c_str());
  std::exit(1);
}

Bytes unbase64(const std::string& text) {
  auto bytes = kestrove::base64DecodeOne(text);
  if (!bytes) die("bad base64url in a fixture");
  return *bytes;
}

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kRecord = 10 * 1024;
constexpr std::size_t kPiece = 326;

struct Inputs {
  Bytes password, salt, sealed, userPublic, wrapped, masterPublic;
  OsslPtr<EVP_PKEY> master;  // the fixture master key with its CRT values, for the floors
  std::optional<kestrove::UnlockedMaster> handle;
  Bytes big, small, record;             // plaintexts
  Bytes bigEnvelope, smallEnvelope, recordEnvelope;
  std::vector<Bytes> recordPieces;      // the record as 326-byte OAEP ciphertexts
  Bytes wrappedKey;                     // an OAEP ciphertext of a 61-byte tagged key
};

// The fixture master key as libcrypto's, CRT values computed here.
OsslPtr<EVP_PKEY> masterKey() {
  const auto rec = kestrove_test::ReadFixture("master_key.txt").at(0);
  // The file's numbers are hex of any length, odd ones included.
  const auto num = [&](std::string_view field) {
    BIGNUM* made = nullptr;
    if (BN_hex2bn(&made, rec.at(field).c_str()) == 0) die("bad number in master_key.txt");
    return kestrove::Bn(made);
  };
  kestrove::Bn n = num("n"), e = num("e"), d = num("d"), p = num("p"), q = num("q");
  kestrove::Bn dp(BN_new()), dq(BN_new()), qinv(BN_new()), p1(BN_dup(p.get())),
      q1(BN_dup(q.get()));
  OsslPtr<BN_CTX> bn(BN_CTX_new());
  if (!dp || !dq || !qinv || !p1 || !q1 || !bn || BN_sub_word(p1.get(), 1) != 1 ||
      BN_sub_word(q1.get(), 1) != 1 || BN_mod(dp.get(), d.get(), p1.get(), bn.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), bn.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), bn.get()) == nullptr) {
    die("CRT values");
  }
  OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    die("OSSL_PARAM_BLD");
  }
  OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    die("EVP_PKEY_fromdata");
  }
  return OsslPtr<EVP_PKEY>(raw);
}

Inputs& inputs() {
  static Inputs in = [] {
    Inputs r;
    const auto c = kestrove_test::DecryptCredentials();
    r.password = kestrove_test::FromHex(c.at("password"));
    r.salt = unbase64(c.at("uSalt"));
    r.sealed = unbase64(c.at("uPri"));
    r.userPublic = unbase64(c.at("uPub"));
    r.wrapped = unbase64(c.at("umPri"));
    r.masterPublic = unbase64(c.at("mPub"));
    r.master = masterKey();
    auto key = kestrove::UnlockedMaster::Unlock(r.password, r.salt, r.sealed, r.userPublic,
                                                r.wrapped, r.masterPublic);
    if (!key || !key->UsesCrt()) die("unlock");
    r.handle.emplace(std::move(*key));
    r.big.assign(kMiB, 0x5a);
    r.small.assign(100, 0x5a);
    r.record.assign(kRecord, 0x5a);
    const auto seal = [&](const Bytes& data) {
      auto made = kestrove::EnvelopeEncrypt(r.masterPublic, data);
      if (!made) die("seal: " + made.error().message);
      return *made;
    };
    r.bigEnvelope = seal(r.big);
    r.smallEnvelope = seal(r.small);
    r.recordEnvelope = seal(r.record);
    for (std::size_t at = 0; at < r.record.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, r.record.size() - at);
      auto piece = kestrove::Encrypt(r.masterPublic, kestrove::ByteView(r.record).subspan(at, n));
      if (!piece) die("encrypt");
      r.recordPieces.push_back(*piece);
    }
    auto wrappedKey = kestrove::Encrypt(r.masterPublic, Bytes(61, 7));
    if (!wrappedKey) die("encrypt");
    r.wrappedKey = *wrappedKey;
    return r;
  }();
  return in;
}

bool setOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha3_224()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha3_224()) == 1;
}

// --- The floors: libcrypto alone ----------------------------------------------------------

bool oaepEncrypt() {
  Inputs& in = inputs();
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(in.master.get(), nullptr));
  const Bytes tagged(61, 7);
  unsigned char out[384];
  std::size_t len = sizeof out;
  return ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && setOaep(ctx.get()) &&
         EVP_PKEY_encrypt(ctx.get(), out, &len, tagged.data(), tagged.size()) == 1;
}

bool oaepDecrypt() {
  Inputs& in = inputs();
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(in.master.get(), nullptr));
  unsigned char out[384];
  std::size_t len = sizeof out;
  return ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && setOaep(ctx.get()) &&
         EVP_PKEY_decrypt(ctx.get(), out, &len, in.wrappedKey.data(), in.wrappedKey.size()) == 1 &&
         len == 61;
}

// AES-256-GCM over 1 MiB and its tag; `seal` false decrypts and checks the tag instead.
bool gcm(bool seal) {
  static const Bytes key(32, 1), nonce(12, 0);
  static Bytes tag(16);
  static Bytes out(kMiB);
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  const Bytes& in = inputs().big;
  int len = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                                seal ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, nonce.data(), 12) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (seal) {
    return EVP_CipherFinal_ex(ctx.get(), out.data() + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
  }
  // The tag is not the one of this key and data (the benchmark measures the work, which is the
  // same); the final call's verdict is ignored.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  benchmark::DoNotOptimize(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &len));
  return true;
}

// --- The operations -----------------------------------------------------------------------

bool sealBig() { return kestrove::EnvelopeEncrypt(inputs().masterPublic, inputs().big).has_value(); }

bool openBig() {
  return kestrove::EnvelopeDecrypt(*inputs().handle, inputs().bigEnvelope).has_value();
}

bool rewrapBig() {
  return kestrove::EnvelopeRewrap(*inputs().handle, inputs().masterPublic, inputs().bigEnvelope)
      .has_value();
}

bool rewrapSmall() {
  return kestrove::EnvelopeRewrap(*inputs().handle, inputs().masterPublic,
                                  inputs().smallEnvelope)
      .has_value();
}

bool readEnvelope(const kestrove::UnlockedMaster& key) {
  auto plain = kestrove::EnvelopeDecrypt(key, inputs().recordEnvelope);
  return plain && plain->size() == kRecord;
}

bool readPieces(const kestrove::UnlockedMaster& key) {
  kestrove::SecretBytes out;
  out.reserve(kRecord);
  for (const Bytes& piece : inputs().recordPieces) {
    auto plain = key.Decrypt(piece);
    if (!plain) return false;
    out.insert(out.end(), plain->begin(), plain->end());
  }
  return out.size() == kRecord;
}

std::optional<kestrove::UnlockedMaster> unlock() {
  Inputs& in = inputs();
  auto key = kestrove::UnlockedMaster::Unlock(in.password, in.salt, in.sealed, in.userPublic,
                                              in.wrapped, in.masterPublic);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace

int main(int argc, char** argv) {
  kestrove::InitCrypto();
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  (void)inputs();  // fixtures read, envelopes made and the key unlocked before any clock runs

  constexpr int kRepetitions = 10;
  const auto add = [](const char* name, Call op, std::vector<Call> floors, double minTime) {
    std::vector<kestrove::bench::MakeCall> makeFloors;
    for (Call& f : floors) makeFloors.push_back([f] { return f; });
    benchmark::RegisterBenchmark(name, Paired, [op] { return op; }, makeFloors)
        ->MinTime(minTime)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
  };
  add("seal/1MiB", sealBig, {oaepEncrypt, [] { return gcm(true); }}, 0.3);
  add("open/1MiB", openBig, {oaepDecrypt, [] { return gcm(false); }}, 0.3);
  add("rewrap/1MiB_vs_100B", rewrapBig, {rewrapSmall}, 0.3);
  add("read/10KiB_envelope_vs_pieces", [] { return readEnvelope(*inputs().handle); },
      {[] { return readPieces(*inputs().handle); }}, 0.3);
  add("read+unlock/10KiB_envelope_vs_pieces",
      [] { auto key = unlock(); return key && readEnvelope(*key); },
      {[] { auto key = unlock(); return key && readPieces(*key); }}, 0.5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

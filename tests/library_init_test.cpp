// SPDX-License-Identifier: Apache-2.0
// Every library entry point runs in the library's own libcrypto context, whatever the host made
// of libcrypto's default one. Each case runs in a fresh child process whose OPENSSL_CONF names a
// configuration that breaks the default context (default properties fips=yes with a generator
// that does not exist, or only the null provider active): loaded by the host before the first
// kestrove call, the function must still give its usual result; and a host that loads it only
// after its first kestrove call must find it in force, the library having left the default
// context alone.
// The deprecated RAND_set_rand_method plays a host that installs its own random method.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bcrypt.hpp"
#include "fixture_reader.hpp"
#include "funcs.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "primes.hpp"
#include "unlock.hpp"

namespace kestrove {
namespace {

using kestrove_test::FromHex;
using kestrove_test::ReadFixture;

// Everything a case needs, read in the parent before any child starts: reading fixtures does
// not touch libcrypto, so every child starts with libcrypto untouched.
struct Inputs {
  Bytes masterN, masterD, userN, userD;
  // One OAEP known answer under the master key.
  Bytes oaepPlain, oaepCipher;
  // One seal of the user key's exponent.
  Bytes sealPassword, sealSalt, sealed;
  // A credential set holding the master key, and data encrypted under it.
  Bytes password, salt, uPri, uPub, umPri, mPub, ciphertext, plaintext;
  // A bcrypt known answer.
  Bytes hashPassword, hashSalt;
  int hashCost = 0;
  std::string hash;
};

Bytes fromBase64Url(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    acc = acc << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs made;
    const auto master = ReadFixture("master_key.txt").at(0);
    const auto user = ReadFixture("user_key.txt").at(0);
    made.masterN = FromHex(master.at("n"));
    made.masterD = FromHex(master.at("d_phi"));
    made.userN = FromHex(user.at("n"));
    made.userD = FromHex(user.at("d"));
    for (const auto& rec : ReadFixture("oaep_kat.txt")) {
      // A plaintext that reads back as a number unchanged: no leading zero byte.
      if (rec.at("key") != "master" || rec.at("plaintext").empty() ||
          rec.at("plaintext").starts_with("00")) {
        continue;
      }
      made.oaepPlain = FromHex(rec.at("plaintext"));
      made.oaepCipher = FromHex(rec.at("ciphertext"));
      break;
    }
    const auto seal = ReadFixture("seal_kat.txt").at(0);
    made.sealPassword = FromHex(seal.at("password"));
    made.sealSalt = FromHex(seal.at("salt"));
    made.sealed = FromHex(seal.at("sealed"));
    const auto decrypt = ReadFixture("decrypt_kat.txt");
    const auto& cred = decrypt.at(0);
    made.password = FromHex(cred.at("password"));
    made.salt = fromBase64Url(cred.at("uSalt"));
    made.uPri = fromBase64Url(cred.at("uPri"));
    made.uPub = fromBase64Url(cred.at("uPub"));
    made.umPri = fromBase64Url(cred.at("umPri"));
    made.mPub = fromBase64Url(cred.at("mPub"));
    made.ciphertext = fromBase64Url(decrypt.at(1).at("ciphertext"));
    made.plaintext = FromHex(decrypt.at(1).at("plaintext"));
    const auto bcrypt = ReadFixture("bcrypt_kat.txt").at(0);
    made.hashPassword = FromHex(bcrypt.at("password"));
    made.hashSalt = FromHex(bcrypt.at("salt"));
    made.hashCost = std::stoi(bcrypt.at("cost"));
    made.hash = bcrypt.at("hash");
    return made;
  }();
  return in;
}

// A key built with libcrypto's number functions alone, which need no context, so that a function
// taking a key can still be the first kestrove call of the process.
RsaPrivateKey rawKey(const Bytes& n, const Bytes& d) {
  RsaPrivateKey key;
  key.N.reset(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  key.D.reset(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  return key;
}
RsaPublicKey rawPublic(const Bytes& n) {
  RsaPublicKey key;
  key.N.reset(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  return key;
}

template <class A, class B>
bool same(const A& a, const B& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Decrypts with the fixture's credential chain, under another wrap of the master key and
// master modulus when given: what a successful Setup, Authorise or Encrypt must lead to.
std::string decryptsTo(const Bytes& umPri, const Bytes& mPub, const Bytes& ciphertext,
                       const Bytes& expected) {
  const Inputs& in = inputs();
  auto plain = Decrypt(in.password, in.salt, in.uPri, in.uPub, umPri, mPub, ciphertext);
  if (!plain) return "decrypting the result failed: " + plain.error().message;
  return same(*plain, expected) ? "" : "decrypted to other bytes";
}

// A case: the call under test comes first; the checks after it may use anything. Returns ""
// when the result is the usual one, or what went wrong.
struct EntryCase {
  std::string name;
  std::function<std::string()> run;
};

template <class R>
std::string failed(const R& r) {
  return r ? "" : "failed: " + r.error().message;
}

std::vector<EntryCase> entryCases() {
  const Inputs& in = inputs();
  const Bytes data = {'d', 'a', 't', 'a'};
  return {
      // The seven operations.
      {"Decrypt",
       [&in]() -> std::string {
         return decryptsTo(in.umPri, in.mPub, in.ciphertext, in.plaintext);
       }},
      {"Authorise",
       [&in]() -> std::string {
         auto wrapped = Authorise(in.password, in.salt, in.uPri, in.uPub, in.umPri, in.mPub,
                                  in.uPub);
         if (!wrapped) return failed(wrapped);
         return decryptsTo(*wrapped, in.mPub, in.ciphertext, in.plaintext);
       }},
      {"ChangePassword",
       [&in]() -> std::string {
         const Bytes next = {'n', 'e', 'w'};
         auto changed = ChangePassword(in.password, next, in.salt, in.uPri, in.uPub);
         if (!changed) return failed(changed);
         auto plain = Decrypt(next, changed->salt, changed->sealed, in.uPub, in.umPri, in.mPub,
                              in.ciphertext);
         return plain && same(*plain, in.plaintext) ? "" : "the new seal does not decrypt";
       }},
      {"CheckPassword",
       [&in]() -> std::string {
         auto r = CheckPassword(in.hashPassword, in.hash);
         return r && *r ? "" : "the right password did not check";
       }},
      {"Encrypt",
       [&in, data]() -> std::string {
         auto ct = Encrypt(in.mPub, data);
         if (!ct) return failed(ct);
         return decryptsTo(in.umPri, in.mPub, *ct, data);
       }},
      {"Setup",
       [&in, data]() -> std::string {
         auto made = Setup(in.uPub);
         if (!made) return failed(made);
         auto ct = Encrypt(made->masterPublic, data);
         if (!ct) return failed(ct);
         return decryptsTo(made->wrappedMaster, made->masterPublic, *ct, data);
       }},
      {"NewUser",
       []() -> std::string {
         const Bytes pw = {'p', 'w'};
         auto made = NewUser(pw);
         if (!made) return failed(made);
         auto key = DecryptUserPrivateKey(pw, made->salt, made->sealed, made->publicKey);
         auto matches = key ? KeyPairMatches(*key) : Result<bool>(false);
         auto checks = CheckPassword(pw, made->hash);
         return matches && *matches && checks && *checks ? "" : "the credential set is broken";
       }},
      {"UnlockedMaster::Unlock",
       [&in]() -> std::string {
         auto master = UnlockedMaster::Unlock(in.password, in.salt, in.uPri, in.uPub, in.umPri,
                                              in.mPub);
         if (!master) return failed(master);
         auto plain = master->Decrypt(in.ciphertext);
         return plain && same(*plain, in.plaintext) ? "" : "not the known answer";
       }},
      // The building blocks in the installed headers.
      {"recoverPrimes",
       [&in]() -> std::string {
         RsaPrivateKey key = rawKey(in.masterN, in.masterD);
         auto found = recoverPrimes(key);
         return found && *found ? "" : "no primes";
       }},
      {"GenerateKeys",
       []() -> std::string {
         auto key = GenerateKeys(1024);
         if (!key) return failed(key);
         auto matches = KeyPairMatches(*key);
         return BN_num_bits(key->N.get()) == 1024 && matches && *matches ? "" : "a bad key";
       }},
      {"randomBytes",
       []() -> std::string {
         Bytes out(32, 0);
         auto r = randomBytes(out);
         return r && out != Bytes(32, 0) ? "" : "no random bytes";
       }},
      {"DecodePublic",
       [&in]() -> std::string {
         auto pub = DecodePublic(in.masterN);
         return pub && BN_num_bits(pub->N.get()) == 3072 ? "" : "not decoded";
       }},
      {"DecodePrivate",
       [&in]() -> std::string {
         auto key = DecodePrivate(in.masterD, in.masterN);
         if (!key) return failed(key);
         auto matches = KeyPairMatches(*key);
         return matches && *matches ? "" : "not the master key";
       }},
      {"PublicPart",
       [&in]() -> std::string {
         auto pub = PublicPart(rawKey(in.masterN, in.masterD));
         return pub && same(EncodePublic(*pub), in.masterN) ? "" : "another modulus";
       }},
      {"EncodePublic",
       [&in]() -> std::string { return same(EncodePublic(rawPublic(in.masterN)), in.masterN) ? "" : "other bytes"; }},
      {"EncodePrivate",
       [&in]() -> std::string {
         return same(EncodePrivate(rawKey(in.masterN, in.masterD)), in.masterD) ? ""
                                                                                : "other bytes";
       }},
      {"encryptData",
       [&in, data]() -> std::string {
         auto ct = encryptData(rawPublic(in.masterN), data);
         if (!ct) return failed(ct);
         auto plain = decryptData(rawKey(in.masterN, in.masterD), *ct);
         return plain && same(*plain, data) ? "" : "does not decrypt";
       }},
      {"decryptData",
       [&in]() -> std::string {
         auto plain = decryptData(rawKey(in.masterN, in.masterD), in.oaepCipher);
         return plain && same(*plain, in.oaepPlain) ? "" : "not the known answer";
       }},
      {"EncryptCCPrivateKey",
       [&in]() -> std::string {
         auto wrapped =
             EncryptCCPrivateKey(rawPublic(in.userN), rawKey(in.masterN, in.masterD));
         if (!wrapped) return failed(wrapped);
         auto plain = decryptData(rawKey(in.userN, in.userD), *wrapped);
         return plain && same(*plain, in.masterD) ? "" : "does not unwrap";
       }},
      {"DecryptCCPrivateKey",
       [&in]() -> std::string {
         auto master = DecryptCCPrivateKey(rawKey(in.masterN, in.masterD), in.userN,
                                           in.oaepCipher);
         return master && same(EncodePrivate(*master), in.oaepPlain) ? "" : "not the known answer";
       }},
      {"EncryptUserPrivateKey",
       [&in]() -> std::string {
         const Bytes pw = {'p', 'w'};
         auto seal = EncryptUserPrivateKey(pw, rawKey(in.userN, in.userD));
         if (!seal) return failed(seal);
         auto key = DecryptUserPrivateKey(pw, seal->salt, seal->sealed, in.userN);
         return key && same(EncodePrivate(*key), in.userD) ? "" : "does not open";
       }},
      {"DecryptUserPrivateKey",
       [&in]() -> std::string {
         auto key = DecryptUserPrivateKey(in.sealPassword, in.sealSalt, in.sealed, in.userN);
         return key && same(EncodePrivate(*key), in.userD) ? "" : "not the known answer";
       }},
      {"KeyPairMatches",
       [&in]() -> std::string {
         auto matches = KeyPairMatches(rawKey(in.userN, in.userD));
         return matches && *matches ? "" : "the right key does not match";
       }},
      {"BcryptCompare",
       [&in]() -> std::string {
         auto r = BcryptCompare(in.hashPassword, in.hash);
         return r && *r ? "" : "the right password did not check";
       }},
      {"BcryptHash",
       [&in]() -> std::string {
         auto text = BcryptHash(in.hashPassword, in.hashCost, in.hashSalt);
         if (!text) return failed(text);
         return text->substr(4) == in.hash.substr(4) ? "" : "not the known answer";
       }},
      {"BcryptNewHash",
       [&in]() -> std::string {
         auto text = BcryptNewHash(in.hashPassword);
         if (!text) return failed(text);
         auto r = BcryptCompare(in.hashPassword, *text);
         return r && *r ? "" : "the hash does not check";
       }},
      {"opensslError",
       []() -> std::string { return opensslError("fallback").message == "fallback" ? "" : "another text"; }},
  };
}

// Configurations that break libcrypto's default context once loaded: every fetch fails.
struct HostileConfig {
  const char* name;
  const char* text;
};
constexpr HostileConfig kHostileConfigs[] = {
    {"fips=yes and no generator",
     "openssl_conf = host\n[host]\nalg_section = algs\nrandom = rand\n"
     "[algs]\ndefault_properties = fips=yes\n[rand]\nrandom = NO-SUCH-DRBG\n"},
    {"only the null provider",
     "openssl_conf = host\n[host]\nproviders = provs\n[provs]\nnull = null_sect\n"
     "[null_sect]\nactivate = 1\n"},
};

std::string writeConfig(const HostileConfig& config, int index) {
  const std::string path = ::testing::TempDir() + "kestrove_library_init_" +
                           std::to_string(getpid()) + "_" + std::to_string(index) + ".cnf";
  std::ofstream(path) << config.text;
  return path;
}

// Whether the process's default context is broken, as the hostile configuration makes it.
bool hostConfigurationInForce() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_free(md);
  ERR_clear_error();
  return md == nullptr;
}

// Runs `body` in a child process and returns the text it returned, or why it gave none.
std::string inChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(out[0]);
    const std::string report = body();
    (void)!write(out[1], report.data(), report.size());
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    report.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child died";
  return report;
}

enum class Host { kLoadsFirst, kLoadsAfter };

// Runs `body` in a child process with OPENSSL_CONF=config, the host loading the configuration
// before or after it, and returns what it reported: its own text, then what went wrong with
// the configuration.
std::string inChild(const std::string& config, Host host,
                    const std::function<std::string()>& body) {
  return inChild([&]() -> std::string {
    std::string report;
    setenv("OPENSSL_CONF", config.c_str(), 1);
    if (host == Host::kLoadsFirst) {
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
      if (!hostConfigurationInForce()) report = "the configuration did not take; ";
    }
    report += body();
    if (host == Host::kLoadsAfter) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (!hostConfigurationInForce()) report += "; the host's configuration is not in force";
    return report;
  });
}

TEST(LibraryInit, EveryEntryPointIgnoresAConfigurationTheHostLoadedFirst) {
  (void)inputs();
  for (int i = 0; i < static_cast<int>(std::size(kHostileConfigs)); ++i) {
    SCOPED_TRACE(kHostileConfigs[i].name);
    const std::string config = writeConfig(kHostileConfigs[i], i);
    for (const EntryCase& c : entryCases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(inChild(config, Host::kLoadsFirst, c.run), "");
    }
    std::remove(config.c_str());
  }
}

TEST(LibraryInit, TheHostsConfigurationStillLoadsAfterTheFirstCall) {
  (void)inputs();
  const std::string config = writeConfig(kHostileConfigs[0], 0);
  for (const EntryCase& c : entryCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inChild(config, Host::kLoadsAfter, c.run), "");
  }
  std::remove(config.c_str());
}

// A random method a host installed process-wide (the deprecated RAND_set_rand_method) reaches
// inside every libcrypto context, but the library's own draws go to its context's generators
// directly: a method that counts its calls and gives constant bytes sees none of them.
int hostRandomCalls = 0;
int constantBytes(unsigned char* out, int n) {
  ++hostRandomCalls;
  std::fill(out, out + n, 0x42);
  return 1;
}
int alwaysReady() { return 1; }

TEST(LibraryInit, TheLibrarysOwnDrawsEscapeAHostsRandomMethod) {
  EXPECT_EQ(inChild([]() -> std::string {
              static const RAND_METHOD method = {nullptr, constantBytes, nullptr,
                                                 nullptr, constantBytes, alwaysReady};
              if (RAND_set_rand_method(&method) != 1) return "no method";
              Bytes a(32, 0), b(32, 0);
              auto first = randomBytes(a);
              auto second = randomBytes(b);
              const Bn e = [] {
                Bn made(BN_new());
                BN_set_word(made.get(), kPublicExponent);
                return made;
              }();
              OsslPtr<BN_CTX> ctx(BN_CTX_new());
              auto prime = RandomPrime(512, e.get(), ctx.get());
              std::string report;
              if (!first || !second || a == b || a == Bytes(32, 0x42)) report += "bad bytes; ";
              if (!prime) report += "no prime; ";
              if (hostRandomCalls != 0) {
                report += "the host's method was called " + std::to_string(hostRandomCalls) +
                          " times";
              }
              return report;
            }),
            "");
}

}  // namespace
}  // namespace kestrove

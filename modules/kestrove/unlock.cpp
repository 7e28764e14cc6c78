// SPDX-License-Identifier: Apache-2.0
#include "unlock.hpp"

#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "funcs.hpp"
#include "libctx.hpp"

// Sharing one handle between threads. Each Decrypt makes its own EVP_PKEY_CTX from the shared
// EVP_PKEY and only reads the key: openssl-threads(7) allows that ("objects are thread-safe as
// long as the API's being invoked don't modify the object"; two threads may work on one key
// through two EVP_PKEY_CTX objects). What RSA caches inside the key on first use is guarded by
// libcrypto itself: the Montgomery contexts are set under the key's lock
// (BN_MONT_CTX_set_locked), and the blinding values belong to the thread that made them, any
// other thread using a second, shared blinding under its own lock (BN_BLINDING_is_current_thread
// and BN_BLINDING_lock in BN_BLINDING_new(3)). Authorise reads D and encrypts with a key of its
// own. Nothing here writes to the handle after Unlock.

namespace kestrove {
namespace {

// Bases tried before giving up. A base fails to split N with probability at most 1/2 when D
// belongs to N, so 100 failures in a row mean D does not (SP 800-56B's own bound).
constexpr int kAttempts = 100;

struct MontFree {
  void operator()(BN_MONT_CTX* m) const noexcept { BN_MONT_CTX_free(m); }
};
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

// Every number of the search is derived from D or from the primes: all flagged for
// libcrypto's constant-time code paths.
bool allocSecret(std::initializer_list<Bn*> slots) {
  for (Bn* slot : slots) {
    slot->reset(BN_new());
    if (!*slot) return false;
    BN_set_flags(slot->get(), BN_FLG_CONSTTIME);
  }
  return true;
}

Error memoryError() { return opensslError("out of memory"); }

// A square root of one modulo N other than 1 and N-1, in Montgomery form, found from D*E - 1 =
// 2^t * r (r odd). False when no base gave one, or when a base raised to D*E - 1 is not one,
// which proves that D*E - 1 is not a multiple of the group's exponent.
//
// Timing: the exponentiation is libcrypto's constant-time one and every base gets all t
// squarings, so the work per base does not depend on where the root appears. What varies is the
// number of bases tried and the copy of the root; they tell only how the random bases fell.
Result<bool> findRoot(const BIGNUM* n, BN_MONT_CTX* mont, const BIGNUM* r, int t, BIGNUM* root,
                      BN_CTX* ctx) {
  Bn g, y, x, oneM, minusOneM, range;
  if (!allocSecret({&g, &y, &x, &oneM, &minusOneM, &range})) return std::unexpected(memoryError());
  // Bases uniform in [2, N-2]: 0, 1 and N-1 never split anything.
  if (BN_sub(range.get(), n, BN_value_one()) != 1 || BN_sub_word(range.get(), 2) != 1 ||
      BN_to_montgomery(oneM.get(), BN_value_one(), mont, ctx) != 1 ||
      BN_sub(minusOneM.get(), n, BN_value_one()) != 1 ||
      BN_to_montgomery(minusOneM.get(), minusOneM.get(), mont, ctx) != 1) {
    return std::unexpected(memoryError());
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (BN_priv_rand_range_ex(g.get(), range.get(), 0, ctx) != 1) {
      return std::unexpected(opensslError("random source failure"));
    }
    if (BN_add_word(g.get(), 2) != 1 ||
        BN_mod_exp_mont_consttime(y.get(), g.get(), r, n, ctx, mont) != 1 ||
        BN_to_montgomery(y.get(), y.get(), mont, ctx) != 1) {
      return std::unexpected(memoryError());
    }
    bool found = false;
    for (int j = 0; j < t; ++j) {
      if (BN_mod_mul_montgomery(x.get(), y.get(), y.get(), mont, ctx) != 1) {
        return std::unexpected(memoryError());
      }
      // The first square that is one, from a value that is neither one nor minus one.
      if (!found && BN_cmp(x.get(), oneM.get()) == 0 && BN_cmp(y.get(), oneM.get()) != 0 &&
          BN_cmp(y.get(), minusOneM.get()) != 0) {
        if (BN_copy(root, y.get()) == nullptr) return std::unexpected(memoryError());
        found = true;
      }
      std::swap(x, y);
    }
    // y is now g^(D*E - 1), one for every g prime to N when D belongs to N.
    if (BN_cmp(y.get(), oneM.get()) != 0) return false;
    if (found) return true;
  }
  return false;
}

}  // namespace

Result<bool> recoverPrimes(RsaPrivateKey& key) {
  InitCrypto();
  if (!key.N || !key.D) return false;
  const BIGNUM* n = key.N.get();
  const int bits = BN_num_bits(n);
  // A two-prime modulus is odd; below 16 bits there is nothing worth the search.
  if (BN_is_odd(n) == 0 || bits < 16 || BN_is_zero(key.D.get())) return false;
  OsslPtr<BN_CTX> ctx(BN_CTX_secure_new_ex(libraryContext()));
  Mont mont(BN_MONT_CTX_new());
  Bn de, k, r, root, p, q, rem, pMinus1, qMinus1, gcd, phi, lcm, dp, dq, qInv;
  if (!ctx || !mont ||
      !allocSecret({&de, &k, &r, &root, &p, &q, &rem, &pMinus1, &qMinus1, &gcd, &phi, &lcm, &dp,
                    &dq}) ||
      BN_MONT_CTX_set(mont.get(), n, ctx.get()) != 1 ||
      BN_copy(de.get(), key.D.get()) == nullptr || BN_mul_word(de.get(), key.E) != 1 ||
      BN_copy(k.get(), de.get()) == nullptr || BN_sub_word(k.get(), 1) != 1) {
    return std::unexpected(memoryError());
  }
  // k = D*E - 1 = 2^t * r with r odd. A multiple of lcm(p-1, q-1) is even.
  if (BN_is_zero(k.get()) || BN_is_odd(k.get()) != 0) return false;
  // t takes a few steps and says only how many factors two D*E - 1 has, a few bits about
  // lcm(p-1, q-1) that do not narrow the primes down.
  int t = 0;
  while (BN_is_bit_set(k.get(), t) == 0) ++t;
  if (BN_rshift(r.get(), k.get(), t) != 1) return std::unexpected(memoryError());

  auto found = findRoot(n, mont.get(), r.get(), t, root.get(), ctx.get());
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;

  // p = gcd(root - 1, N) is a proper factor, q = N / p.
  if (BN_from_montgomery(root.get(), root.get(), mont.get(), ctx.get()) != 1 ||
      BN_sub_word(root.get(), 1) != 1 || BN_gcd(p.get(), root.get(), n, ctx.get()) != 1 ||
      BN_div(q.get(), rem.get(), n, p.get(), ctx.get()) != 1) {
    return std::unexpected(memoryError());
  }
  // Checks before anything is trusted: N = p*q with both about half N's length (as every key
  // of this system, and FIPS 186-5's, has them), distinct, prime, and D*E = 1 modulo
  // lcm(p-1, q-1). An exponent reduced modulo (p-1)(q-1) passes too, being the same modulo
  // the lcm. Whatever fails leaves the key to decrypt with D alone.
  const int half = bits / 2;
  if (!BN_is_zero(rem.get()) || BN_num_bits(p.get()) < half - 1 ||
      BN_num_bits(q.get()) < half - 1 || BN_cmp(p.get(), q.get()) == 0) {
    return false;
  }
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    const int isPrime = BN_check_prime(prime, ctx.get(), nullptr);
    if (isPrime < 0) return std::unexpected(memoryError());
    if (isPrime == 0) return false;
  }
  // The usual order, p > q, for QInv = q^-1 mod p.
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
  if (BN_sub(pMinus1.get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(qMinus1.get(), q.get(), BN_value_one()) != 1 ||
      BN_gcd(gcd.get(), pMinus1.get(), qMinus1.get(), ctx.get()) != 1 ||
      BN_mul(phi.get(), pMinus1.get(), qMinus1.get(), ctx.get()) != 1 ||
      BN_div(lcm.get(), nullptr, phi.get(), gcd.get(), ctx.get()) != 1 ||
      BN_mod(rem.get(), de.get(), lcm.get(), ctx.get()) != 1) {
    return std::unexpected(memoryError());
  }
  if (!BN_is_one(rem.get())) return false;
  if (BN_mod(dp.get(), key.D.get(), pMinus1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), key.D.get(), qMinus1.get(), ctx.get()) != 1) {
    return std::unexpected(memoryError());
  }
  qInv.reset(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
  if (!qInv) return std::unexpected(memoryError());
  BN_set_flags(qInv.get(), BN_FLG_CONSTTIME);
  key.P = std::move(p);
  key.Q = std::move(q);
  key.DP = std::move(dp);
  key.DQ = std::move(dq);
  key.QInv = std::move(qInv);
  return true;
}

struct UnlockedMaster::State {
  RsaPrivateKey key;            // N, E and D as unwrapped, and the CRT values when recovered
  OsslPtr<EVP_PKEY> prepared;   // libcrypto's key built from `key`; null: built at each call
};

UnlockedMaster::UnlockedMaster(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
UnlockedMaster::UnlockedMaster(UnlockedMaster&&) noexcept = default;
UnlockedMaster& UnlockedMaster::operator=(UnlockedMaster&&) noexcept = default;
UnlockedMaster::~UnlockedMaster() = default;

Result<UnlockedMaster> UnlockedMaster::Unlock(ByteView password, ByteView salt, ByteView sealed,
                                              ByteView publicBytes, ByteView wrapped,
                                              ByteView masterPublicBytes) {
  InitCrypto();
  // The chain of Decrypt and Authorise, step by step, so that errors come in the same order.
  auto user = DecryptUserPrivateKey(password, salt, sealed, publicBytes);
  if (!user) return std::unexpected(user.error());
  auto master = DecryptCCPrivateKey(*user, masterPublicBytes, wrapped);
  if (!master) return std::unexpected(master.error());

  std::unique_ptr<State> state(new (std::nothrow) State{std::move(*master), nullptr});
  if (!state) return std::unexpected(Error{"out of memory"});
  // Neither a failed search nor a failed set-up is an error: Decrypt itself works from N, E
  // and D, so the handle falls back to that and gives the same results, only slower.
  RsaPrivateKey& key = state->key;
  auto recovered = recoverPrimes(key);
  auto prepared = preparePrivate(key);
  if (!prepared && recovered && *recovered) {
    for (Bn* slot : {&key.P, &key.Q, &key.DP, &key.DQ, &key.QInv}) slot->reset();
    prepared = preparePrivate(key);
  }
  if (prepared) state->prepared = std::move(*prepared);
  ERR_clear_error();
  return UnlockedMaster(std::move(state));
}

Result<SecretBytes> UnlockedMaster::Decrypt(ByteView ciphertext) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey)});
  return decryptData(state_->key, state_->prepared.get(), ciphertext);
}

Result<Bytes> UnlockedMaster::Authorise(ByteView newPublicBytes) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey)});
  auto newUser = DecodePublic(newPublicBytes);
  if (!newUser) return std::unexpected(newUser.error());
  return EncryptCCPrivateKey(*newUser, state_->key);
}

bool UnlockedMaster::UsesCrt() const noexcept {
  return state_ && state_->prepared && state_->key.P;
}

}  // namespace kestrove

// SPDX-License-Identifier: Apache-2.0
#include "unlock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "ct.hpp"
#include "ctnum.hpp"
#include "envelope.hpp"
#include "shapes.hpp"
#include "funcs.hpp"
#include "libctx.hpp"
#include "primes.hpp"

// Sharing one handle between threads. Each Decrypt makes its own EVP_PKEY_CTX from the shared
// EVP_PKEY and only reads the key: openssl-threads(7) allows that ("objects are thread-safe as
// long as the API's being invoked don't modify the object"; two threads may work on one key
// through two EVP_PKEY_CTX objects). What RSA caches inside the key on first use is guarded by
// libcrypto itself: the Montgomery contexts are set under the key's lock
// (BN_MONT_CTX_set_locked), and the blinding values belong to the thread that made them, any
// other thread using a second, shared blinding under its own lock (BN_BLINDING_is_current_thread
// and BN_BLINDING_lock in BN_BLINDING_new(3)). Authorise reads D and encrypts with a key of its
// own.
//
// Limits (UnlockedMaster::Limits) make the handle change after Unlock: its counters move at each
// use, and the key is wiped when a limit is reached, possibly while other threads are using it.
// Each handle's State has two locks: `keyLock`, held shared by every private-key operation for
// its whole length and exclusively by the wipe alone, so that the key and libcrypto's copy are
// never freed under a running decryption; and `book`, a short lock over the counters, taken
// inside keyLock (or alone), never the other way round. The process's one expiry thread
// (LimitReaper) holds each limited handle weakly, sleeps on a condition variable until the
// earliest deadline, and wipes what has passed; it takes its own lock, then a handle's `book`,
// and releases its own lock before it wipes. A call that finds a limit passed before the thread
// got there wipes the key itself.

namespace kestrove {
namespace {

using ctnum::Word;
using ctnum::WordSpan;
using ctnum::WordView;
using ctnum::Words;
__extension__ typedef unsigned __int128 Wide;

// Bases tried before giving up. A base fails to split N with probability at most 1/2 when D
// belongs to N, so a genuine key falls back to decryption without CRT once in 2^32 unlocks at
// most (same results, slower). A forged key can make every base fail (a prime N with
// D = E^-1 mod N - 1 does): 32 bases cost about 1.6 times a genuine unlock, which spends most
// of its time on the primality tests (docs/performance.md).
constexpr int kAttempts = 32;

// Miller-Rabin rounds on each recovered prime. The key may be crafted, so the bound must hold
// for any input, not only for random candidates: a composite passes a round for at most a
// quarter of the bases, and 64 rounds bound the error by 2^-128 whatever the number (FIPS
// 186-5, B.3.1 and C.1), the security of the master key's size.
constexpr int kRecoveredPrimeRounds = 64;

// The factors 2 of D * E - 1 the search handles: a genuine key has some 4 to 10; one with 64
// or more (no key drawn at random) is refused, and decrypts without CRT.
constexpr Word kMaxTwos = 63;

// What the search for a square root of one needs, set up once for all its bases: N, its
// Montgomery form of 1 and -1, and D * E - 1 = 2^t * r with r odd, written as
// r = (m0 - 1) * 2^u + (2^u + (l >> t)) for m0 = (D * E - 1) >> 63, l = (D * E - 1) mod 2^63
// and u = 63 - t, so that no number libcrypto exponentiates by has a length that depends on t.
struct Search {
  std::size_t words = 0;
  Words oneM, minusOneM;
  Word t = 0;
  Bn m0Minus1, twoToU, lowPart;
  int drawBits = 0;
};

// x <- x * y mod N in Montgomery form, or the error.
Result<void> mulMont(BIGNUM* out, const BIGNUM* x, const BIGNUM* y, BN_MONT_CTX* mont,
                     BN_CTX* ctx) {
  if (ct::call(BN_mod_mul_montgomery, out, x, y, mont, ctx) != 1) {
    return std::unexpected(noMemory());
  }
  return {};
}

// Looks for a square root of one modulo N other than 1 and N - 1, in Montgomery form, into
// root. Returns false when no base gave one within kAttempts, or when a base raised to
// D * E - 1 is not one, which proves that D does not belong to N.
//
// Timing: every base costs the same: three constant-time exponentiations and 63 squarings,
// whatever t is and wherever the root appears; the root is kept by masks. The number of bases
// tried shows only how the random bases fell.
Result<bool> findRoot(const Search& s, const BIGNUM* n, BN_MONT_CTX* mont, Words& root,
                      BN_CTX* ctx) {
  Bn h(BN_new()), x(BN_new()), a(BN_new()), b(BN_new()), drawn(BN_new());
  if (!h || !x || !a || !b || !drawn) return std::unexpected(noMemory());
  for (BIGNUM* secret : {h.get(), x.get(), a.get(), b.get()}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  SecretBytes random(static_cast<std::size_t>(s.drawBits + 7) / 8);
  SecretBytes xBytes(s.words * sizeof(Word));
  Words xWords(s.words), yWords(s.words), power(s.words);
  const unsigned topBits = static_cast<unsigned>(s.drawBits % 8);
  const auto load = [&](const BIGNUM* from, Words& into) -> bool {
    if (ct::call(BN_bn2lebinpad, from, xBytes.data(), static_cast<int>(xBytes.size())) < 0) {
      return false;
    }
    ct::expectSecret(xBytes.data(), xBytes.size(), "a power in the root search");
    ctnum::fromBytes(into, xBytes);
    return true;
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A base uniform modulo N to within 2^-63 (see MillerRabin in primes.cpp); 0, 1 and N - 1
    // split nothing and cost an attempt.
    if (auto r = privateRandom(random); !r) return std::unexpected(r.error());
    if (topBits != 0) random.back() &= static_cast<std::uint8_t>((1u << topBits) - 1);
    if (ct::call(BN_lebin2bn, static_cast<const unsigned char*>(random.data()),
                 static_cast<int>(random.size()), drawn.get()) == nullptr ||
        ct::call(BN_from_montgomery, h.get(), drawn.get(), mont, ctx) != 1 ||
        // h^r = (h^(m0 - 1))^(2^u) * h^(2^u + (l >> t))
        ct::call(BN_mod_exp_mont_consttime, a.get(), h.get(), s.m0Minus1.get(), n, ctx,
                 mont) != 1 ||
        ct::call(BN_mod_exp_mont_consttime, a.get(), a.get(), s.twoToU.get(), n, ctx, mont) != 1 ||
        ct::call(BN_mod_exp_mont_consttime, b.get(), h.get(), s.lowPart.get(), n, ctx, mont) != 1 ||
        ct::call(BN_to_montgomery, a.get(), a.get(), mont, ctx) != 1 ||
        ct::call(BN_to_montgomery, b.get(), b.get(), mont, ctx) != 1) {
      return std::unexpected(noMemory());
    }
    if (auto r = mulMont(x.get(), a.get(), b.get(), mont, ctx); !r) {
      return std::unexpected(r.error());
    }
    if (!load(x.get(), xWords)) return std::unexpected(noMemory());
    // x_j = h^(r * 2^j): the root is the x_j (j < t) that is neither 1 nor -1 and whose square
    // is 1; x_t = h^(D * E - 1) must be 1.
    Word found = 0;
    for (Word j = 0; j <= kMaxTwos - 1; ++j) {
      if (auto r = mulMont(x.get(), x.get(), x.get(), mont, ctx); !r) {
        return std::unexpected(r.error());
      }
      if (!load(x.get(), yWords)) return std::unexpected(noMemory());
      const Word isRoot = ctnum::equal(yWords, s.oneM) & (1 ^ ctnum::equal(xWords, s.oneM)) &
                          (1 ^ ctnum::equal(xWords, s.minusOneM)) & ctnum::lessWord(j, s.t) &
                          (1 ^ found);
      ctnum::select(isRoot, root, xWords, root);
      found |= isRoot;
      ctnum::select(1 ^ ctnum::nonZero((j + 1) ^ s.t), power, yWords, power);
      std::swap(xWords, yWords);
    }
    // Public by design: a key whose exponent does not belong to its modulus is refused (and
    // decrypts without CRT); a found root ends the search, as the number of attempts shows.
    // That number's spread tells one fact about the primes, whether v2(p - 1) = v2(q - 1) (a
    // base then splits N with probability 1/2, else more), the same at every unlock, and no
    // method of factoring N gains from it.
    if (ct::declassify(ctnum::equal(power, s.oneM)) == 0) return false;
    if (ct::declassify(found) != 0) return true;
  }
  return false;
}

// (x - y) mod N and (x + y) mod N for x, y < N, by masked corrections.
void subMod(WordSpan out, WordView x, WordView y, WordView n) {
  Words sum(n.size());
  const Word borrow = ctnum::sub(out, x, y);
  ctnum::add(sum, out, n);
  ctnum::select(borrow, out, sum, out);
}
void addMod(WordSpan out, WordView x, WordView y, WordView n) {
  Words less(n.size());
  const Word carry = ctnum::add(out, x, y);
  const Word borrow = ctnum::sub(less, out, n);
  ctnum::select(carry | (1 ^ borrow), out, less, out);
}

// Whether lcm divides k (k of lcm's length or one word more): k >> v2(lcm) times the odd part's
// inverse modulo 2^128 gives the quotient when it is exact and below 2^128 (it is below
// 2^17 * gcd(p - 1, q - 1) for a key's D * E - 1), which is then checked by multiplying back.
Word divides(WordView lcm, WordView k) {
  const std::size_t n = k.size();
  Words lcmLong(n, 0), shiftedK(n), shiftedL(n), product(n + 2);
  std::copy(lcm.begin(), lcm.end(), lcmLong.begin());
  const Word v = ctnum::trailingZeros(lcmLong);
  ctnum::shiftRight(shiftedK, k, v);
  ctnum::shiftRight(shiftedL, lcmLong, v);
  const Wide odd = static_cast<Wide>(shiftedL[0]) | static_cast<Wide>(shiftedL[1]) << 64;
  Wide inverse = ctnum::inverseWord(shiftedL[0]);
  inverse *= 2 - odd * inverse;  // now correct modulo 2^128
  const Wide low = static_cast<Wide>(shiftedK[0]) | static_cast<Wide>(shiftedK[1]) << 64;
  const Wide quotient = low * inverse;
  const Word q[2] = {static_cast<Word>(quotient), static_cast<Word>(quotient >> 64)};
  ctnum::mul(product, lcmLong, WordView(q, 2));
  Words kLong(n + 2, 0);
  std::copy(k.begin(), k.end(), kLong.begin());
  return ctnum::equal(product, kLong);
}

}  // namespace

Result<bool> recoverPrimes(RsaPrivateKey& key) {
  InitCrypto();
  if (libraryContext() == nullptr) return std::unexpected(noMemory());
  if (!key.N || !key.D) return false;
  const BIGNUM* n = key.N.get();
  // N is public. A two-prime modulus is odd; below 128 bits there is nothing worth the search
  // (and D * E - 1 would not reach the 2^63 the exponent's split below needs).
  const int bits = BN_num_bits(n);
  if (BN_is_odd(n) == 0 || bits < 128) return false;
  const std::size_t nw = ctnum::wordsFor(static_cast<std::size_t>(bits));
  auto nWords = ctnum::fromBn(n, nw);
  if (!nWords) return std::unexpected(nWords.error());
  // D at a fixed width, never at its own length, which would tell whether its top bytes are
  // zero: wide enough for any exponent a key carries (one unwrapped or opened from a seal is
  // at most kMaxKeyBytes, a generated one below N), so that one above N is refused below by
  // comparison. One longer still fits no key of this system: refused by libcrypto's check of
  // the width, which gives a public result for every D that fits.
  const std::size_t dw = std::max(nw, ctnum::wordsFor(8 * kMaxKeyBytes));
  auto dWide = ctnum::fromBn(key.D.get(), dw, "D");
  if (!dWide) return false;
  Words nWide(dw, 0);
  std::copy(nWords->begin(), nWords->end(), nWide.begin());
  const Word belowN = ctnum::less(*dWide, nWide);
  const Words& N = *nWords;
  const Words D(dWide->begin(), dWide->begin() + static_cast<std::ptrdiff_t>(nw));

  // Refused before any search, a verdict public by design (the key then decrypts without
  // CRT): D >= N, D at most 2^(bits/2) (every key of this system, and FIPS 186-5's, has it
  // above; this also refuses D = 0 and D = 1), D even (E * D - 1 is then odd, a multiple of no
  // lcm(p-1, q-1)), and D * E - 1 divisible by 2^64.
  Search s;
  s.words = nw;
  Words k(nw + 1), one(nw + 1, 0);
  ctnum::mulWord(k, D, key.E, 0);
  one[0] = 1;
  ctnum::sub(k, k, one);
  s.t = ctnum::trailingZeros(k);
  const Word acceptable = belowN &
                          ctnum::abovePowerOfTwo(D, static_cast<Word>(bits / 2)) & (D[0] & 1) &
                          ctnum::lessWord(s.t, kMaxTwos + 1);
  if (ct::declassify(acceptable) == 0) return false;

  OsslPtr<BN_CTX> ctx(BN_CTX_secure_new_ex(libraryContext()));
  OsslPtr<BN_MONT_CTX> mont(BN_MONT_CTX_new());
  Bn oneM(BN_new());
  if (!ctx || !mont || !oneM || ct::call(BN_MONT_CTX_set, mont.get(), n, ctx.get()) != 1 ||
      ct::call(BN_to_montgomery, oneM.get(), BN_value_one(), mont.get(), ctx.get()) != 1) {
    return std::unexpected(noMemory());
  }
  auto oneWords = ctnum::fromBn(oneM.get(), nw);
  if (!oneWords) return std::unexpected(oneWords.error());
  s.oneM = std::move(*oneWords);
  s.minusOneM.resize(nw);
  ctnum::sub(s.minusOneM, N, s.oneM);
  {
    // The exponent's parts (Search). D > 2^(bits/2) >= 2^64 makes m0 = (D * E - 1) >> 63 far
    // above 1.
    Words m0(nw + 1);
    ctnum::shiftRight(m0, k, 63);
    ctnum::sub(m0, m0, one);
    const Word u = 63 - s.t;
    const Word twoU = ctnum::powerOfTwo(u);
    Word low = k[0] & ((Word{1} << 63) - 1);
    ctnum::shiftRight(WordSpan(&low, 1), WordView(&low, 1), s.t);
    auto m0Bn = ctnum::toBn(m0, "a part of D * E - 1");
    s.twoToU.reset(BN_new());
    s.lowPart.reset(BN_new());
    // Secret words, never zero, as one-word numbers (ct::setSecretWord says why not ct::call).
    if (!m0Bn || !s.twoToU || !s.lowPart || ct::setSecretWord(s.twoToU.get(), twoU) != 1 ||
        ct::setSecretWord(s.lowPart.get(), twoU + low) != 1) {
      return std::unexpected(noMemory());
    }
    s.m0Minus1 = std::move(*m0Bn);
    BN_set_flags(s.twoToU.get(), BN_FLG_CONSTTIME);
    BN_set_flags(s.lowPart.get(), BN_FLG_CONSTTIME);
  }
  s.drawBits = bits - 1 + 64 * static_cast<int>(nw);

  Words root(nw, 0);
  auto found = findRoot(s, n, mont.get(), root, ctx.get());
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;

  // root = 1 modulo one prime and -1 modulo the other (times R, in Montgomery form): the gcds
  // of N with root - 1 and root + 1 are the primes.
  Words minus(nw), plus(nw), p(nw), q(nw), product(2 * nw), nLong(2 * nw, 0), swapped(nw);
  subMod(minus, root, s.oneM, N);
  addMod(plus, root, s.oneM, N);
  ctnum::gcdOdd(p, minus, N);
  ctnum::gcdOdd(q, plus, N);
  ct::plant(ct::Plant::kRecoveredPrimeBranch, p.data(), p.size() * sizeof(Word));
  ctnum::mul(product, p, q);
  std::copy(N.begin(), N.end(), nLong.begin());
  // Checks before anything is trusted, each verdict public by design (a key that fails one
  // decrypts without CRT): N = p * q with both about half N's length (as every key of this
  // system, and FIPS 186-5's, has them) and distinct.
  const auto halfLess1 = static_cast<Word>(bits / 2 - 1);
  const Word split = ctnum::equal(product, nLong) & (1 ^ ctnum::equal(p, q)) &
                     (1 ^ ctnum::lessWord(ctnum::bitLength(p), halfLess1)) &
                     (1 ^ ctnum::lessWord(ctnum::bitLength(q), halfLess1));
  if (ct::declassify(split) == 0) return false;
  // The usual order, p > q, for QInv = q^-1 mod p.
  const Word swap = ctnum::less(p, q);
  ctnum::select(swap, swapped, q, p);
  ctnum::select(swap, q, p, q);
  p = swapped;
  // The primes' lengths are public by design: every key of this system has primes of exactly
  // bits - bits / 2 and bits / 2 bits (their top two bits set), known from N's; in any key that
  // passed the check above they are within a bit of half N's, which tells nothing of use.
  const auto pBits = static_cast<std::size_t>(ct::declassify(ctnum::bitLength(p)));
  const auto qBits = static_cast<std::size_t>(ct::declassify(ctnum::bitLength(q)));
  const std::size_t hw = ctnum::wordsFor(pBits);
  const WordView P = WordView(p).first(hw), Q = WordView(q).first(hw);
  auto pBn = ctnum::toBn(WordView(p).first(ctnum::wordsFor(pBits)), "the recovered p");
  auto qBn = ctnum::toBn(WordView(q).first(ctnum::wordsFor(qBits)), "the recovered q");
  if (!pBn || !qBn) return std::unexpected(!pBn ? pBn.error() : qBn.error());
  // Prime, by our own constant-time Miller-Rabin with enough rounds for a crafted number.
  for (const Bn* prime : {&*pBn, &*qBn}) {
    auto isPrime = MillerRabin(prime->get(), kRecoveredPrimeRounds, ctx.get());
    if (!isPrime) return std::unexpected(isPrime.error());
    if (!*isPrime) return false;
  }
  // D * E = 1 modulo lcm(p-1, q-1), so that decrypting through the primes gives what D gives.
  // An exponent reduced modulo (p-1)(q-1) passes too, being the same modulo the lcm.
  Words pMinus1(P.begin(), P.end()), qMinus1(Q.begin(), Q.end()), lcm(2 * hw);
  pMinus1[0] ^= 1;
  qMinus1[0] ^= 1;
  const Word lcmFits = ctnum::lcmEven(lcm, pMinus1, qMinus1);
  Words kFit(std::max(k.size(), lcm.size() + 1), 0);
  std::copy(k.begin(), k.end(), kFit.begin());
  const Word inverts = lcmFits & divides(lcm, kFit);
  if (ct::declassify(inverts) == 0) return false;

  // The CRT values: DP = E^-1 mod (p-1) (which D mod (p-1) is), DQ likewise, and
  // QInv = q^(p-2) mod p in libcrypto's constant-time exponentiation (q < p).
  Words dp(hw), dq(hw), two(hw, 0), pMinus2(hw);
  ctnum::invertPublic(dp, pMinus1, key.E);
  ctnum::invertPublic(dq, qMinus1, key.E);
  two[0] = 2;
  ctnum::sub(pMinus2, P, two);
  auto dpBn = ctnum::toBn(dp, "the recovered DP");
  auto dqBn = ctnum::toBn(dq, "the recovered DQ");
  auto exponent = ctnum::toBn(pMinus2, "p - 2");
  auto qReduced = ctnum::toBn(Q, "the recovered q");
  if (!dpBn || !dqBn || !exponent || !qReduced) return std::unexpected(noMemory());
  OsslPtr<BN_MONT_CTX> montP(BN_MONT_CTX_new());
  Bn qInv(BN_new());
  if (!montP || !qInv || ct::call(BN_MONT_CTX_set, montP.get(), pBn->get(), ctx.get()) != 1 ||
      ct::call(BN_mod_exp_mont_consttime, qInv.get(), qReduced->get(), exponent->get(),
               pBn->get(), ctx.get(), montP.get()) != 1) {
    return std::unexpected(noMemory());
  }
  ct::expectSecretBn(qInv.get(), "the recovered QInv");
  BN_set_flags(qInv.get(), BN_FLG_CONSTTIME);
  key.P = std::move(*pBn);
  key.Q = std::move(*qBn);
  key.DP = std::move(*dpBn);
  key.DQ = std::move(*dqBn);
  key.QInv = std::move(qInv);
  return true;
}

namespace {

using LimitClock = std::chrono::steady_clock;

// The test hook's shift of the limits' clock (AdvanceLimitClockForTesting); 0 outside tests.
std::atomic<LimitClock::rep> clockShift{0};

LimitClock::time_point limitNow() {
  return LimitClock::now() + LimitClock::duration(clockShift.load(std::memory_order_relaxed));
}

// The longest time limit taken: the C interface's 32-bit seconds, and far from overflowing the
// clock's nanoseconds (some 292 years) when added to it.
constexpr std::chrono::seconds kLongestLimit{0xffffffffLL};

Error expiredError(std::string_view why) { return Error{std::string(why), Reason::kHandleExpired}; }

Result<void> checkLimits(const UnlockedMaster::Limits& limits) {
  for (const std::chrono::seconds limit : {limits.idle, limits.maxAge}) {
    if (limit < std::chrono::seconds(0) || limit > kLongestLimit) {
      return std::unexpected(Error{"time limit out of range: " + std::to_string(limit.count()) +
                                       " seconds (0 to 4294967295)",
                                   Reason::kInvalidInput});
    }
  }
  return {};
}

}  // namespace

struct UnlockedMaster::State {
  RsaPrivateKey key;            // N, E and D as unwrapped, and the CRT values when recovered
  OsslPtr<EVP_PKEY> prepared;   // libcrypto's key built from `key`; null: built at each call
  const Limits limits;

  // Shared by each private-key operation, exclusive for the wipe (see the top of this file).
  mutable std::shared_mutex keyLock;
  // Guards what follows.
  mutable std::mutex book;
  std::uint64_t used = 0;
  LimitClock::time_point unlocked, lastUse;
  std::string_view expiredBy;  // empty while the key is held; the limit that wiped it after

  State(RsaPrivateKey k, const Limits& l) : key(std::move(k)), limits(l) {}

  // The key's public half, copied under the shared lock; the expiry error once it is wiped.
  // Reads nothing secret and is no use of the key.
  Result<RsaPublicKey> publicHalf() {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    std::shared_lock held(keyLock);
    {
      std::lock_guard counting(book);
      if (!expiredBy.empty()) return std::unexpected(expiredError(expiredBy));
    }
    Bn n(BN_dup(key.N.get()));
    if (!n) return std::unexpected(noMemory());
    return RsaPublicKey{std::move(n), key.E};
  }

  bool timed() const { return limits.idle.count() != 0 || limits.maxAge.count() != 0; }

  // The limit that has passed at `now`, or empty. With `book` held.
  std::string_view due(LimitClock::time_point now) const {
    if (limits.maxUses != 0 && used >= limits.maxUses) return kExpiredUses;
    if (limits.idle.count() != 0 && now - lastUse >= limits.idle) return kExpiredIdle;
    if (limits.maxAge.count() != 0 && now - unlocked >= limits.maxAge) return kExpiredAge;
    return {};
  }

  // The earliest time a time limit passes. With `book` held; only for timed() handles.
  LimitClock::time_point deadline() const {
    auto at = LimitClock::time_point::max();
    if (limits.idle.count() != 0) at = std::min(at, lastUse + limits.idle);
    if (limits.maxAge.count() != 0) at = std::min(at, unlocked + limits.maxAge);
    return at;
  }

  // The expiry error when the key is gone or a limit has passed, wiping it in the latter case.
  Result<void> live() {
    std::string_view stop;
    {
      std::lock_guard counting(book);
      if (!expiredBy.empty()) return std::unexpected(expiredError(expiredBy));
      stop = due(limitNow());
    }
    if (stop.empty()) return {};
    wipe(stop);
    return std::unexpected(expiredError(stop));
  }

  // Runs one private-key operation, op(), under the shared lock, counting it as a use; refuses
  // it when a limit has passed (wiping the key), and wipes the key after it when it was the
  // last use allowed.
  template <class Op>
  std::invoke_result_t<Op&> use(Op&& op) {
    std::string_view stop;
    bool last = false;
    {
      std::shared_lock held(keyLock);
      {
        std::lock_guard counting(book);
        if (!expiredBy.empty()) return std::unexpected(expiredError(expiredBy));
        const auto now = limitNow();
        stop = due(now);
        if (stop.empty()) {
          ++used;
          lastUse = now;
          last = limits.maxUses != 0 && used == limits.maxUses;
        }
      }
      if (stop.empty()) {
        auto result = op();
        held.unlock();
        if (last) wipe(kExpiredUses);
        return result;
      }
    }
    wipe(stop);
    return std::unexpected(expiredError(stop));
  }

  // Clears the key's numbers and frees libcrypto's copy (RSA_free clears its numbers), once no
  // operation uses them. Idempotent: the first reason stays.
  void wipe(std::string_view why) {
    std::unique_lock exclusive(keyLock);
    std::lock_guard counting(book);
    if (!expiredBy.empty()) return;
    prepared.reset();
    key = RsaPrivateKey{};
    expiredBy = why;
  }
};

// The process's one expiry thread: started by the first handle with a time limit, it sleeps
// until the earliest deadline of the handles it watches (a new handle wakes it), wipes those
// whose limit has passed, and forgets the released and the expired. Made once and never
// destroyed, so that the thread, detached, never outlives what it uses, even while the process
// exits. A child of fork() has no thread: the next limited handle made there starts one, which
// watches the handles the child inherited too; until then a call still refuses an expired
// handle (each checks its limits) but nothing wipes a key that no call touches.
class LimitReaper {
 public:
  static LimitReaper& instance() {
    static LimitReaper* const reaper = new LimitReaper;  // never destroyed, see above
    return *reaper;
  }

  Result<void> watch(const std::shared_ptr<UnlockedMaster::State>& state) {
    try {
      std::lock_guard guard(lock_);
      if (!started_) {
        std::thread(&LimitReaper::run, this).detach();
        started_ = true;
      }
      watched_.push_back(state);
    } catch (const std::bad_alloc&) {
      return std::unexpected(noMemory());
    } catch (const std::exception&) {
      return std::unexpected(Error{"cannot start the expiry thread", Reason::kInternal});
    }
    wake_.notify_one();
    return {};
  }

  // Wipes what has passed now, in the calling thread, and lets the thread look again.
  void sweepNow() {
    std::unique_lock guard(lock_);
    sweep(guard);
    guard.unlock();
    wake_.notify_one();
  }

 private:
  LimitReaper() {
    // Across fork(): the lock is held while the process forks, so that the child gets it in a
    // known state, and the child, which has no thread, starts its own when it needs one.
    pthread_atfork([] { instance().lock_.lock(); }, [] { instance().lock_.unlock(); },
                   [] {
                     instance().started_ = false;
                     instance().lock_.unlock();
                   });
  }

  [[noreturn]] void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      const auto next = sweep(guard);
      if (next == LimitClock::time_point::max()) {
        wake_.wait(guard);
      } else {
        wake_.wait_for(guard, next - limitNow());
      }
    }
  }

  // Wipes every watched key whose limit has passed and returns the earliest deadline left.
  // Called with lock_ held; releases it while wiping, since a wipe waits for the operations in
  // progress.
  LimitClock::time_point sweep(std::unique_lock<std::mutex>& guard) {
    std::vector<std::pair<std::shared_ptr<UnlockedMaster::State>, std::string_view>> due;
    auto next = LimitClock::time_point::max();
    const auto now = limitNow();
    std::erase_if(watched_, [&](const std::weak_ptr<UnlockedMaster::State>& weak) {
      const auto state = weak.lock();
      if (!state) return true;  // released
      std::lock_guard counting(state->book);
      if (!state->expiredBy.empty()) return true;
      if (const auto why = state->due(now); !why.empty()) {
        due.emplace_back(state, why);
        return true;
      }
      next = std::min(next, state->deadline());
      return false;
    });
    guard.unlock();
    for (auto& [state, why] : due) state->wipe(why);
    due.clear();  // a handle released meanwhile is destroyed here, outside lock_
    guard.lock();
    return next;
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool started_ = false;
  std::vector<std::weak_ptr<UnlockedMaster::State>> watched_;
};

void AdvanceLimitClockForTesting(std::chrono::seconds by) {
  clockShift.fetch_add(std::chrono::duration_cast<LimitClock::duration>(by).count(),
                       std::memory_order_relaxed);
  LimitReaper::instance().sweepNow();
}

UnlockedMaster::UnlockedMaster(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
UnlockedMaster::UnlockedMaster(UnlockedMaster&&) noexcept = default;
UnlockedMaster& UnlockedMaster::operator=(UnlockedMaster&&) noexcept = default;
UnlockedMaster::~UnlockedMaster() = default;

Result<UnlockedMaster> UnlockedMaster::Make(RsaPrivateKey key, bool recover,
                                            const Limits& limits) {
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(std::move(key), limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory", Reason::kNoMemory});
  }
  // Neither a failed search nor a failed set-up is an error: Decrypt itself works from N, E
  // and D, so the handle falls back to that and gives the same results, only slower.
  RsaPrivateKey& k = state->key;
  auto recovered = recover ? recoverPrimes(k) : Result<bool>(static_cast<bool>(k.P));
  // Recovered primes prove that D belongs to N; without them the key is checked against N as
  // Authorise checks it, so that a stale or planted umPri is refused now, not at the first
  // decryption.
  if (recover && !(recovered && *recovered)) {
    if (auto fits = CheckMasterFits(k); !fits) return std::unexpected(fits.error());
  }
  // Recovered primes are used only once a test decryption through them gives back what was
  // encrypted (libcrypto checks every CRT result as well, see docs/security.md); otherwise the
  // handle decrypts with N and D.
  if (recover && recovered && *recovered) {
    auto sound = PassesPairwiseTest(k);
    if (!sound || !*sound) {
      for (Bn* slot : {&k.P, &k.Q, &k.DP, &k.DQ, &k.QInv}) slot->reset();
    }
  }
  auto prepared = preparePrivate(k);
  if (!prepared && recovered && *recovered) {
    for (Bn* slot : {&k.P, &k.Q, &k.DP, &k.DQ, &k.QInv}) slot->reset();
    prepared = preparePrivate(k);
  }
  if (prepared) state->prepared = std::move(*prepared);
  ERR_clear_error();
  // The limits count from the moment the handle is ready, not from before the prime search.
  state->unlocked = state->lastUse = limitNow();
  if (state->timed()) {
    if (auto watched = LimitReaper::instance().watch(state); !watched) {
      return std::unexpected(watched.error());
    }
  }
  return UnlockedMaster(std::move(state));
}

Result<UnlockedMaster> UnlockedMaster::Unlock(ByteView password, ByteView salt, ByteView sealed,
                                              ByteView publicBytes, ByteView wrapped,
                                              ByteView masterPublicBytes) {
  return Unlock(password, salt, sealed, publicBytes, wrapped, masterPublicBytes, Limits{});
}

Result<UnlockedMaster> UnlockedMaster::Unlock(ByteView password, ByteView salt, ByteView sealed,
                                              ByteView publicBytes, ByteView wrapped,
                                              ByteView masterPublicBytes, const Limits& limits) {
  InitCrypto();
  // Refused before the slow unlock.
  if (auto ok = checkLimits(limits); !ok) return std::unexpected(ok.error());
  // The chain of Decrypt and Authorise, so that errors and reasons come the same.
  auto master = UnlockMasterKey(password, salt, sealed, publicBytes, wrapped, masterPublicBytes);
  if (!master) return std::unexpected(master.error());
  return Make(std::move(*master), true, limits);
}

Result<SecretBytes> UnlockedMaster::Decrypt(ByteView ciphertext) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  // Told by its form alone, and costs no use: an envelope is never a plain ciphertext.
  if (LooksLikeEnvelope(ciphertext)) {
    return std::unexpected(Error{std::string(kEnvelopeNotPlain), Reason::kInvalidInput});
  }
  State& s = *state_;
  return s.use([&]() -> Result<SecretBytes> {
    auto plain = decryptData(s.key, s.prepared.get(), ciphertext);
    // Recovered primes prove that D belongs to N: then a failure can only be the ciphertext's.
    if (!plain && !s.key.P) {
      return std::unexpected(ExplainDecryptFailure(s.key, std::move(plain.error())));
    }
    return plain;
  });
}

Result<UnlockedMaster> UnlockedMaster::Unlock(ByteView password, const Credentials& user) {
  return Unlock(password, user, Limits{});
}

Result<UnlockedMaster> UnlockedMaster::Unlock(ByteView password, const Credentials& user,
                                              const Limits& limits) {
  if (auto ok = CheckShape(user); !ok) return std::unexpected(ok.error());
  return Unlock(password, user.salt, user.sealed, user.publicKey, user.wrapped,
                user.masterPublic, limits);
}

Result<Bytes> UnlockedMaster::Authorise(ByteView newPublicBytes) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  State& s = *state_;
  auto own = s.publicHalf();
  if (!own) return std::unexpected(own.error());
  auto newUser = DecodePublic(newPublicBytes);
  if (!newUser) return std::unexpected(newUser.error());
  // encryptData's refusals, made before the use is counted: the exponent is never longer than
  // the master's modulus, and a key with room for that always has room for it.
  const auto room = static_cast<std::size_t>(BN_num_bytes(newUser->N.get()));
  if (room < kOaepOverhead + static_cast<std::size_t>(BN_num_bytes(own->N.get()))) {
    return std::unexpected(Error{std::string(kMessageTooLong), Reason::kInvalidInput});
  }
  if (BN_is_odd(newUser->N.get()) == 0) {
    return std::unexpected(Error{std::string(kEvenModulus), Reason::kInvalidInput});
  }
  return s.use([&] { return EncryptCCPrivateKey(*newUser, s.key); });
}

Result<Bytes> UnlockedMaster::Rewrap(ByteView newMasterPublicBytes, ByteView ciphertext) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  State& s = *state_;
  if (auto ok = s.live(); !ok) return std::unexpected(ok.error());
  // The shape of a master key, before anything is decrypted: a uPub (or any other key) in its
  // place would move the data to someone's own key.
  if (auto ok = CheckShape(Value::kMPub, newMasterPublicBytes); !ok) {
    return std::unexpected(ok.error());
  }
  auto newMaster = DecodePublic(newMasterPublicBytes);
  if (!newMaster) return std::unexpected(newMaster.error());
  return reencrypt(*newMaster, ciphertext);
}

Result<Bytes> UnlockedMaster::Rewrap(const UnlockedMaster& target, ByteView ciphertext) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  if (auto ok = state_->live(); !ok) return std::unexpected(ok.error());
  if (!target.state_) {
    return std::unexpected(Error{"target: " + std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  }
  // The target's key was unwrapped and checked against its mPub, or generated here: only its
  // public half is read, and none of its uses is spent.
  auto newMaster = target.state_->publicHalf();
  if (!newMaster) {
    Error failure = std::move(newMaster.error());
    failure.message = "target: " + failure.message;
    return std::unexpected(std::move(failure));
  }
  return reencrypt(*newMaster, ciphertext);
}

Result<Bytes> UnlockedMaster::reencrypt(const RsaPublicKey& newMaster, ByteView ciphertext) const {
  // The plaintext lives in wiped memory inside this call only; no error below carries it.
  auto plain = Decrypt(ciphertext);
  if (!plain) return std::unexpected(plain.error());
  return encryptData(newMaster, *plain);
}

Result<UnlockedMaster::RotateResult> UnlockedMaster::Rotate(ByteView userPublicBytes) const {
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  return Rotate(userPublicBytes, state_->limits);
}

Result<UnlockedMaster::RotateResult> UnlockedMaster::Rotate(ByteView userPublicBytes,
                                                            const Limits& limits) const {
  InitCrypto();
  if (!state_) return std::unexpected(Error{std::string(kNoUnlockedKey), Reason::kInvalidArgument});
  if (auto ok = state_->live(); !ok) return std::unexpected(ok.error());
  if (auto ok = checkLimits(limits); !ok) return std::unexpected(ok.error());
  RsaPrivateKey master;
  auto made = Setup(userPublicBytes, master);
  if (!made) return std::unexpected(made.error());
  // The generated key carries its primes and CRT values: nothing to recover.
  auto handle = Make(std::move(master), false, limits);
  if (!handle) return std::unexpected(handle.error());
  return RotateResult{std::move(*made), std::move(*handle)};
}

UnlockedMaster::Status UnlockedMaster::CurrentStatus() const noexcept {
  Status status;
  if (!state_) {
    status.expired = true;
    return status;
  }
  const State& s = *state_;
  std::lock_guard counting(s.book);
  status.expired = !s.expiredBy.empty();
  const auto now = limitNow();
  const auto left = [&](LimitClock::time_point end) {
    if (status.expired || end <= now) return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(end - now);
  };
  if (s.limits.maxUses != 0) {
    status.usesLeft = status.expired || s.used >= s.limits.maxUses ? 0 : s.limits.maxUses - s.used;
  }
  if (s.limits.idle.count() != 0) status.idleLeft = left(s.lastUse + s.limits.idle);
  if (s.limits.maxAge.count() != 0) status.ageLeft = left(s.unlocked + s.limits.maxAge);
  return status;
}

bool UnlockedMaster::UsesCrt() const noexcept {
  if (!state_) return false;
  std::shared_lock held(state_->keyLock);
  return state_->prepared && state_->key.P;
}

}  // namespace kestrove

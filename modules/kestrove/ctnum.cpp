// SPDX-License-Identifier: Apache-2.0
#include "ctnum.hpp"

#include <algorithm>
#include <limits>

#include "ct.hpp"
#include "libctx.hpp"

namespace kestrove::ctnum {
namespace {

__extension__ typedef unsigned __int128 Wide;

Word lowOf(Wide x) noexcept { return static_cast<Word>(x); }
Word highOf(Wide x) noexcept { return static_cast<Word>(x >> 64); }

// The number of bits of one word, by halving: six masked steps.
Word bitLengthWord(Word x) noexcept {
  Word n = 0;
  for (unsigned k = 32; k >= 1; k >>= 1) {
    const Word high = x >> k;
    const Word m = maskOf(nonZero(high));
    n += k & m;
    x = (high & m) | (x & ~m);
  }
  return n + x;  // x is now 0 or 1
}

// x mod m for x < 2^64 and m < 2^32, with mu = floor((2^64 - 1) / m): the estimate
// floor(x * mu / 2^64) is at most 2 below the quotient, so two masked subtractions finish.
Word reduce(Word x, Word m, Word mu) noexcept {
  const Word q = highOf(static_cast<Wide>(x) * mu);
  Word r = x - q * m;
  for (int i = 0; i < 2; ++i) {
    const Word t = r - m;          // r < 3m < 2^34: the top bit of t is the borrow
    r = t + (m & maskOf(t >> 63));
  }
  return r;
}

}  // namespace

Result<Words> fromBn(const BIGNUM* n, std::size_t words, const char* secret) {
  SecretBytes bytes(words * sizeof(Word));
  // Fails only when the number is longer than its caller's fixed length.
  if (ct::call(BN_bn2lebinpad, n, bytes.data(), static_cast<int>(bytes.size())) < 0) {
    return std::unexpected(Error{"number longer than its fixed length"});
  }
  if (secret != nullptr) ct::expectSecret(bytes.data(), bytes.size(), secret);
  Words out(words);
  fromBytes(out, bytes);
  return out;
}

Result<Bn> toBn(WordView a, const char* secret) {
  SecretBytes bytes(a.size() * sizeof(Word));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < sizeof(Word); ++j) {
      bytes[i * sizeof(Word) + j] = static_cast<std::uint8_t>(a[i] >> (8 * j));
    }
  }
  Bn bn(ct::call(BN_lebin2bn, static_cast<const unsigned char*>(bytes.data()),
                 static_cast<int>(bytes.size()), static_cast<BIGNUM*>(nullptr)));
  if (!bn) return std::unexpected(noMemory());
  if (secret != nullptr) ct::expectSecretBn(bn.get(), secret);
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

void fromBytes(WordSpan out, std::span<const std::uint8_t> bytes) noexcept {
  std::fill(out.begin(), out.end(), 0);
  for (std::size_t i = 0; i < bytes.size() && i / sizeof(Word) < out.size(); ++i) {
    out[i / sizeof(Word)] |= static_cast<Word>(bytes[i]) << (8 * (i % sizeof(Word)));
  }
}

Word isZero(WordView a) noexcept {
  Word any = 0;
  for (Word w : a) any |= w;
  return 1 ^ nonZero(any);
}

Word equal(WordView a, WordView b) noexcept {
  Word diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return 1 ^ nonZero(diff);
}

Word less(WordView a, WordView b) noexcept {
  Word borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
    borrow = highOf(d) & 1;
  }
  return borrow;
}

void select(Word bit, WordSpan out, WordView a, WordView b) noexcept {
  const Word m = maskOf(bit);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (a[i] & m) | (b[i] & ~m);
}

Word add(WordSpan out, WordView a, WordView b) noexcept {
  Word carry = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Wide s = static_cast<Wide>(a[i]) + b[i] + carry;
    out[i] = lowOf(s);
    carry = highOf(s);
  }
  return carry;
}

Word sub(WordSpan out, WordView a, WordView b) noexcept {
  Word borrow = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
    out[i] = lowOf(d);
    borrow = highOf(d) & 1;
  }
  return borrow;
}

void mul(WordSpan out, WordView a, WordView b) noexcept {
  std::fill(out.begin(), out.end(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    Word carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const Wide t = static_cast<Wide>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = lowOf(t);
      carry = highOf(t);
    }
    out[i + b.size()] = carry;
  }
}

void mulWord(WordSpan out, WordView a, Word w, Word c) noexcept {
  Word carry = c;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Wide t = static_cast<Wide>(a[i]) * w + carry;
    out[i] = lowOf(t);
    carry = highOf(t);
  }
  out[a.size()] = carry;
}

Word bitLength(WordView a) noexcept {
  Word length = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Word m = maskOf(nonZero(a[i]));  // a higher non-zero word replaces the length
    length = ((i * kWordBits + bitLengthWord(a[i])) & m) | (length & ~m);
  }
  return length;
}

Word trailingZeros(WordView a) noexcept {
  Word count = 0;
  Word found = 0;  // 1 once a non-zero word has been passed
  for (Word w : a) {
    const Word nz = nonZero(w);
    const Word inWord = bitLengthWord(w & (Word{0} - w)) - nz;  // lowest set bit's index
    const Word here = (inWord & maskOf(nz)) | (kWordBits & ~maskOf(nz));
    count += here & ~maskOf(found);
    found |= nz;
  }
  return count;
}

void shiftRight(WordSpan out, WordView a, Word s) noexcept {
  const std::size_t n = a.size();
  Words t(a.begin(), a.end());
  Words shifted(n);
  // Stage k shifts by 2^k when bit k of s is set.
  for (std::size_t k = 0; (std::size_t{1} << k) < n * kWordBits; ++k) {
    const std::size_t amount = std::size_t{1} << k;
    const std::size_t wordShift = amount / kWordBits;
    const unsigned bitShift = static_cast<unsigned>(amount % kWordBits);
    for (std::size_t i = 0; i < n; ++i) {
      const Word low = i + wordShift < n ? t[i + wordShift] : 0;
      const Word high = i + wordShift + 1 < n ? t[i + wordShift + 1] : 0;
      shifted[i] = bitShift == 0 ? low : (low >> bitShift) | (high << (kWordBits - bitShift));
    }
    select((s >> k) & 1, t, shifted, t);
  }
  std::copy(t.begin(), t.end(), out.begin());
}

Word modSmall(WordView a, Word m) noexcept {
  const Word mu = std::numeric_limits<Word>::max() / m;
  Word r = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    r = reduce((r << 32) | (a[i] >> 32), m, mu);
    r = reduce((r << 32) | (a[i] & 0xffffffffU), m, mu);
  }
  return r;
}

Word powSmall(Word base, Word exponent, Word m) noexcept {
  const Word mu = std::numeric_limits<Word>::max() / m;
  Word result = 1 % m;
  // The exponent is public: its bits may decide.
  for (int bit = 63; bit >= 0; --bit) {
    result = reduce(result * result, m, mu);
    if (((exponent >> bit) & 1) != 0) result = reduce(result * base, m, mu);
  }
  return result;
}

Word inverseWord(Word d) noexcept {
  Word x = d;  // d * d = 1 mod 8: three correct bits, doubled by each Newton step
  for (int i = 0; i < 5; ++i) x *= 2 - d * x;
  return x;
}

void divExact(WordSpan out, WordView a, Word d) noexcept {
  const Word inverse = inverseWord(d);
  Word c = 0;  // what the words above still owe: the borrow and the high half of q * d
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Wide diff = static_cast<Wide>(a[i]) - c;
    const Word q = lowOf(diff) * inverse;
    out[i] = q;
    c = highOf(static_cast<Wide>(q) * d) + (highOf(diff) & 1);
  }
}

void gcdOdd(WordSpan out, WordView a, WordView b) {
  const std::size_t n = b.size();
  Words x(a.begin(), a.end()), y(b.begin(), b.end()), diff(n), swapped(n);
  // Each step halves x, after making it at least y and subtracting y when it is odd; the bits
  // of x and y together drop by one at least, so 2 * 64n steps bring x to zero and leave the
  // gcd in y, which stays odd.
  for (std::size_t step = 0; step < 2 * kWordBits * n; ++step) {
    const Word odd = x[0] & 1;
    const Word swap = odd & less(x, y);
    select(swap, swapped, y, x);  // the new x
    select(swap, y, x, y);
    std::copy(swapped.begin(), swapped.end(), x.begin());
    sub(diff, x, y);
    select(odd, x, diff, x);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = (x[i] >> 1) | (i + 1 < n ? x[i + 1] << 63 : 0);
    }
  }
  std::copy(y.begin(), y.end(), out.begin());
}

Word lessWord(Word x, Word y) noexcept {
  return highOf(static_cast<Wide>(x) - y) & 1;
}

Word powerOfTwo(Word u) noexcept {
  Word out = 0;
  for (Word k = 0; k < 64; ++k) out |= (Word{1} << k) & maskOf(1 ^ nonZero(u ^ k));
  return out;
}

Word abovePowerOfTwo(WordView a, Word k) noexcept {
  // a > 2^k exactly when a - 1 has more than k bits, for a >= 1.
  Words less1(a.begin(), a.end()), one(a.size(), 0);
  one[0] = 1;
  sub(less1, less1, one);
  return lessWord(k, bitLength(less1)) & (1 ^ isZero(a));
}

Word lcmEven(WordSpan out, WordView a, WordView b) {
  const std::size_t n = a.size();
  Words either(n), bOdd(n), g(n), product(2 * n);
  for (std::size_t i = 0; i < n; ++i) either[i] = a[i] | b[i];
  const Word s = trailingZeros(either);
  shiftRight(bOdd, b, trailingZeros(b));
  gcdOdd(g, a, bOdd);
  const Word fits = isZero(WordView(g).subspan(1));
  mul(product, a, b);
  shiftRight(product, product, s);
  divExact(out, product, g[0] | 1);  // g is odd; the | 1 only keeps garbage out of the inverse
  return fits;
}

Word invertPublic(WordSpan out, WordView x, Word e, Word* multiple) {
  const std::size_t n = x.size();
  const Word r = modSmall(x, e);
  const Word ok = nonZero(r);
  const Word u = powSmall(r, e - 2, e);  // r^-1 mod e, e being prime; 0 when r is
  const Word k = e - u;
  // t = 1 + x * k is a multiple of e: x * k = -1 mod e.
  Words t(n + 1);
  mulWord(t, x, k, 1);
  divExact(t, t, e);
  std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
  if (multiple != nullptr) *multiple = k;
  return ok;
}

}  // namespace kestrove::ctnum

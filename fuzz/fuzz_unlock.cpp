// SPDX-License-Identifier: Apache-2.0
// The unlocking chain of Decrypt and Authorise: a fixed, valid credential set with any of its
// seven values changed by the input.
//
// The keys are the suite's known-answer keys (tests/fixtures: user A's credential set of
// decrypt_kat.txt, the master key, user B to authorise), full-size since the library answers
// nothing about a key checked against a public key shorter than its kind's, kept here as
// constants so that every finding replays. The input's first byte picks Decrypt (even) or Authorise (odd);
// then, for each value in turn (password, salt, sealed key, user public key, wrapped master
// key, master public key, then the ciphertext or the new user's public key), one byte picks an
// edit: keep, flip bits of one byte, cut bytes from either end, put zero bytes in front, or
// replace it with bytes from the input.
//
// Properties: the chain opens exactly when every value still means what it meant (the same
// password || salt bytes and seal; the two public keys byte for byte, at their kind's full
// width; the wrapped key equal up to leading zeros and no longer than its key allows; Authorise,
// too, checks the unwrapped master exponent against the master modulus), so a wrong value is
// never accepted and a right one never refused; an opened Decrypt gives the original plaintext
// and nothing else; a refusal is one of the chain's own errors; Authorise, once the chain is
// open, wraps the master exponent so that the second user's key unwraps it, or refuses the new
// public key for its size or its even modulus, in our own words.
//
// When bit 1 of the first byte is set, the same values also go through UnlockedMaster: Unlock
// fails exactly when the one-shot operation fails in the chain, with its error, and the handle's
// Decrypt or Authorise then gives what the one-shot operation gave, even where the changed
// master modulus no longer fits the master exponent and its primes cannot be recovered.
#include <cstdlib>
#include <string>
#include <string_view>

#include "funcs.hpp"
#include "fuzz_common.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;
using kestrove::ByteView;
using kestrove_fuzz::fromHex;
using kestrove_fuzz::require;
using kestrove_fuzz::stripLeadingZeros;

constexpr std::string_view kUserNHex =
    "be27ab3509b00f928fdc692440e01222c445da44083a92da3dfa7ed490176628138f2a4de02af78a176d1b64"
    "cb739d3446fd48ed3eeba346f434ec0f095dae778ce65b8dedf885d6e04490405bd453fda9db5a792f57ebb7"
    "bf56c13105116dca2bc075020af1a9f18dc986b9b74c652492c6323208d8962e6bdb97ec930b4ae093ed5b55"
    "8f0fe90ea3b7ca0eaa9ff66cb29836f1b3cc492da2df779b38b3a2884c2cd5fd1908e5ee2637630421aa9417"
    "9c5fd77238233026b9e9f4f1986e036b3f0df184bfa8c7286c39709973072bc83b0760cd5b2bd05f3ca0d699"
    "ee548efb6e67b1931dcb8cfa7e25113f0897b491277e7d48f6d4aac4d75a231c0bbb0217731a0de8ab187e71"
    "4d6f402163ee0fa6f1e55fc07dc4b632d9487b0c7ac3b822d82409ee58e4694d264f9b3e39a55a723dcea007"
    "7a546d7bc6416e9542a62cdd543e1f244d576cbf74d70af01d12f9261bf595abfc7b3b87cb87d98c30d856a2"
    "e3a408e7b98b0029fa2721a47198f24e8f2373517b4bc6b4310a56be8bd5ad74cf8e1d4634449995122b432c"
    "ac56a27e0a8b75ffe4d12824f622104116eaf3cec13044ef41267b60e4fdecce94a5fec1d7401acf09c592ff"
    "59c4f13150f33b13";
constexpr std::string_view kOtherNHex =
    "8b332f58dcaab2492f385e54e0602d3e81d141e80a4248ede0119a94ab0c59eb5fce567e037aacaa8440d121"
    "6a18a52f15cbe3d74d3b8b90b427e69ba1a53066c37d347a4d5e9a8e500fb8d4da74933e26d2ec7eb05f082c"
    "0bd26da150f3dbe67995ba027501be37753d4ebcd7c5e1dd9c7dc8559f83df49364036ab014bd8c6b139a577"
    "f598666167376ae7a515b8730e4bc3f646a754f8030775945b23783b29990a8f8047a10eeaff2f3404b6ad88"
    "8a374d06d9423f746f960c44473fd37ac6189c71c95e1cc56b418d5025eaf2c2fe6787a1141bd4d0b92cfa0c"
    "a1735f23b37993a4eef2b72e97c538f394ec3e1f4ee5f7595c670f0f68b87f21deef9916d54e062f785d6ce2"
    "7f97508a593feb507abbc630c48a8218626d5d7c15d9d11b9b2b2f0150997284fef863237fd88a7838632bc4"
    "b7d306bca523fb1ae7e6d7540c1b3de7f6505be82b2ef2047abe76989e1568cc62f968394437a5f020db9b40"
    "7c5c2b8f606bd14743fb73e93f82358ab754e4d1e982e0f7c43715bc5a73a23656feaac23df239fdd1aee52c"
    "ff3666b53fe2802ad642003be9224f5edb3cbf75a8220e688e5c624eb9e7e4b40c40571cdb6f2a7a3b2e41d2"
    "558c70e7dc92ed15";
constexpr std::string_view kOtherDHex =
    "059397de7dfca2a6d6eaf1b081caa8955bfb07a265a2d12c22716219799ec58d6de9a4c2689e460390c7cdf9"
    "0238998980dc89b4aae5eb49f145b5f1df3070777576731f41313c8cddfd3b40dfbd92d68714a51fd02e0674"
    "4946f558649758646bd3893fa6f35a6cfb57e8eb1cd3d3201f3054d1c551b1a4cbb517db92f2386d81551761"
    "6e67dc1623ddeefcf7ba9e8891768c93b5b1e77006230add56275e1e34a4ea6ce44d3a51102e07f49409c37a"
    "f85a8dcdebef40fe87a7e1b6ec89cc8d9b190a4f6eab4408ceaab220175cc9bbf11831b14cce6ea0ac0276c4"
    "01c5cef65e8e69696b2e93f63878c4e60469ed32f5c57114358cb2a889326c3766541b7a679a24df6f473dc4"
    "0228fed83bc1b4241abba9ddf19badf6b60e4bc7f363c12d9eaf1bbf43f0f51d254754c04bb70d0963a3a3d3"
    "a7bd4420858c7aeddc7354c485daa4963d435276e2ee3b030db63579c2d2cfeb3181e1b1b3503ebf6a0036ad"
    "c770c228748608625dae3b1b1887e1d19a92e26c5bd2e2a0ce034b6fcb656f0576da32a55b39c7a8bc2e4ffb"
    "bb6aa73115f9cd7902ba1889a09149f1fce9bc0d9d2dbfd67bc43a0542f65e96ff07f76f42d4ba428df7fbb7"
    "231fcbae3c936381";
constexpr std::string_view kMasterNHex =
    "bd736356557b62b1cef3f7595abfbde15d43b380fdab59e3f0f7cbbd1e35060169bb86a3b78f2e1166070535"
    "49720715bd15becba65693f32eb195f5cd8340dddf48e439391ca7c078d68e800f238c53fa5fc202b2d78d23"
    "ffdaf941ca857447aff949cd3cfa8c75021c2e920811234eb33aa6bcbce72faf813d1774bb1fabd38779044c"
    "3219cc12340e86852dd80874ed414e431cbf6bfab7a1701ac4795df4dc05ffbbf20bdef3cdbb9820ebbce3e9"
    "25a54bb5e521fa7734d54b92b8148cd7b79da07f5b4bb83b322a73d11ee217db56da88e8348772f9d3dc8be7"
    "6af6f94b8b07be0c3a6a84584f746ca95c1e1da4a19516442f2d63ec19a93c022f6d9b2a4cc146433e794fca"
    "fe3f0a3381555d0b87a3135d63cf3c0f5ed23009a7737aa9089c214dcee934849c92e396bd4c8857a2a0b16d"
    "cf371ca8f357d7950e338172daed196cd6087d792a251e25deebcc9b31017f5e031d609eec91be7c2865ece2"
    "f513a6c7ab3cbfa7680afc01aad14ae736ac369a70e9fb8c1209c294a6bc208b";
constexpr std::string_view kMasterDHex =
    "4a01e4f8e96cc959bf88438496f457574de9301ac03dab6065964f7341f521b2f49c6a94d314ae40e2b3f45f"
    "642114ce73aea67984b1c69b158f0f0f5628a372e9125f0151a3b58e75460fa5cc042d81f2c96c8f4450fb14"
    "68932093086bc8c866608269981c22396549201230ef8cf4e6040ff5a3efc60b8ff78f0dad39ca94581438cf"
    "11354da880c879d955d6d23ae721ff522d4d43ffcdb35589475e480b6ad63718330e5b1aafb04c55f3f136b1"
    "31e11829e6e836a151b4cf107233a8eec052eaccd0ca9129008b6654662081e2494798d6bec4039cdc78fb13"
    "3c06302bf82b22380226f7f29b4e5a1af2c0a08d0726eecb915348b0e44b5d48334466741de64d9359b4d138"
    "63279896cd09b05f6e370287e2bd7e1fd103c32ed2c932cd7e26afc9f078f74f02c992a6fcd348b70802a143"
    "3043cef351552e1dc5bdd3a4f1d9f5c1c194301316a2152426a3dd3888d757656314eab6900ca32ea058eefb"
    "f6004f7c7b455aafc4883d3a15e29b53c5576a993001989c28c94293c26a29d1";
constexpr std::string_view kSaltHex =
    "50d42cd30b110eef0d4b1c0b67a50da8";
constexpr std::string_view kSealedHex =
    "71f90edb96967f9b5f25c4e2bf69beaa9ac23f90e213b4305e402d526a1b133cebbe6a0c598a03228ae1efed"
    "83d55e5687b7ab03354bfa75713736f1df76d539681481cb1005a3afaabc865c232ca801754efc168d64f78e"
    "ab103ab33e801c2e8e23b533dd3e5403c5a4f7873cec3fb2e859e7a3e4790fa4a055f0de756e78f8b38fde16"
    "c8567ead0bb795668e56c9ade1ca6b5a3113141093aac388b2f9fc4b72999b95ad9340651e92ef407eb15844"
    "ca4e4c0ea9832394cd4cf606ec25a0e51ac7e3fd4679c6bdd1406bb6d491a8758db28cdee9a0a5d7e324e3da"
    "b3f9f9947bca271272d85f82a1ef775f8114e375b4c402e60f60d2bafbaf8888358dfb24407c69e285f7ab02"
    "3504466cbe5061deaf7b55d5af9e1f191cf94e15ad00f326c3d0b9145e13a9b74d382b96dece6f2a88caa5f2"
    "8c4b5a139d66c2490fc5771336d916538f771d26e693d729ef09ff3a0ebe48fe552f3fc275f2b666bceaf2f7"
    "90aad934d74e77e6b880ceb7cd3c1ced0f16f7d3a12419b17a863105d3456157965eefe63a776c53575f1026"
    "7927076f3127deaf8e735ecb12363e9f30b3b34fb028532392adb601a7c721815fc47956f0a3245442335fb8"
    "7a9eda1029f63022c9a8eb7a4372d8fd488c31a97365c463";
constexpr std::string_view kUmPriHex =
    "3949e0189c2f5c5d27274f5a7e75dce518c69a797a8530402e7db860dfae487643300803a65186059995531a"
    "e5c724052c00adc78782c902253167af8e494c12e6fead48185f71c8b9204e2d599c1408ed25ecac5b37623c"
    "7ab5c453529376aa58498ffafb703f7e349c5b94e5b80972e61864bfeb4b5e1ee7a4181db3845fb6acea2bd5"
    "04651fbd4a74bbdfb17ca152c2e58f9f4f59fcd69d497c5b0c24580bd58f7f00637cffc0a30459c35f7aa534"
    "39dbe2fc29478577c03c9c33b299b216c24739857fc9bc60e981b5b1cac9c388275788243d930f0c3456a2f3"
    "de0b3dbbbc35d0e41074b191db48b6eb9c21c4ee5766f2512a988a4994f78e856aa36c95d5615013310b19cb"
    "40063e19ef244df2d06fa00c9ca8711d1c48ccc251f20c5c45ccd35b02d96c52a18e9cb21807f3a7e10c2438"
    "d6932a799d4de2c5c0923fdfaf2fec77e27dd1497d97a30ee5312c7f26d4fbdf88f2f69dfef62cf20ec95a5b"
    "9094d9587033930876392e041671521f89df4f730a00800977f4ed0e733058f4639f12d310f4e805085ebcd2"
    "2d965bb62a64d04f5b8f597e32a98c9c65408896813df07f3cdc7b96e8ff8d372f7f03207d040202cf0fd859"
    "8af72d007a714099";
constexpr std::string_view kCiphertextHex =
    "21b45ba30dc55ad400b6e6e383ba9f3b0c63b338214fbb0fade78f902fc4edcc1c603eb9c0dfdd9298cdda63"
    "98fb41d7dad5f4042c9c69352c2bf7692fc8abb5963046e9cd11d79a87da17f08f3ea3ee3676e26669a1c00d"
    "f5b3c5d56a8af05f6a05fb4c715508db6f544fd5c48174f73d0ddaca9e699c32cbe06ae78fce9b463ffebc81"
    "50b5a8393d0f6e4374918a0e7ce11471583f464c9f3006ca20ef3f3491c7f7676073ee1867265cf6aef0496d"
    "d9f707eba90a0f1dbb1ba24ab0f4a51ff0967d42069a50bab41005ba298899e3a2792533920922b3c384acb0"
    "e6d2cf385bd61f4bb2fa971ae3e2695987488f2575e395f63878475c910625eda4f3c2122eb4584e75e5bd02"
    "5873fae295c84a7a5dc94d738c7e72b9b2b50d235902c114e92629560a56b159f201bf686fa77543378c7409"
    "78be22d90f01bc6e976047b6320a2f5e9f625399f49f9b85b895e900e440fc98a80a0953f21ae76f7ccc03bc"
    "cf8b91f62328907de607d50d1686ccec20489af73dcff4a02974f849ad29cd20";
constexpr std::string_view kPassword = "Kestrove e2e p\xc3\xa4ssword 7";
constexpr std::string_view kPlaintext = "The quick brown fox jumps over the lazy dog.";
constexpr std::size_t kUserModulusBytes = 448;
constexpr std::size_t kMasterModulusBytes = 384;

struct Fixed {
  Bytes password{kPassword.begin(), kPassword.end()};
  Bytes salt = fromHex(kSaltHex);
  Bytes sealed = fromHex(kSealedHex);
  Bytes userPublic = fromHex(kUserNHex);
  Bytes umPri = fromHex(kUmPriHex);
  Bytes masterPublic = fromHex(kMasterNHex);
  Bytes ciphertext = fromHex(kCiphertextHex);
  Bytes otherPublic = fromHex(kOtherNHex);
  Bytes masterD = fromHex(kMasterDHex);
  kestrove::RsaPrivateKey other;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed made;
    auto other = kestrove::DecodePrivate(fromHex(kOtherDHex), made.otherPublic);
    if (!other) std::abort();
    made.other = std::move(*other);
    return made;
  }();
  return f;
}

// Reads the edits from the input, a byte at a time; an exhausted input reads as zeros.
class Edits {
 public:
  Edits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  // Returns whether the value was changed at all.
  bool apply(Bytes& value) {
    const Bytes before = value;
    switch (next() % 5) {
      case 0:
        break;
      case 1: {
        const std::size_t high = next();
        const std::size_t pos = high << 8 | next();
        const std::uint8_t mask = next();
        if (!value.empty()) value[pos % value.size()] ^= mask == 0 ? 1 : mask;
        break;
      }
      case 2: {
        const std::uint8_t cut = next();
        const std::size_t n = std::min<std::size_t>(cut & 0x7f, value.size());
        if (cut & 0x80) {
          value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
          value.resize(value.size() - n);
        }
        break;
      }
      case 3:
        value.insert(value.begin(), next() % 4 + 1, 0);
        break;
      default: {
        const std::size_t length = next();
        value.clear();
        for (std::size_t i = 0; i < length && at_ < size_; ++i) value.push_back(next());
        break;
      }
    }
    return value != before;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Whether bytes are the same number as `original` and no longer than `limit` allows.
bool sameNumber(const Bytes& bytes, const Bytes& original, std::size_t limit) {
  return bytes.size() <= limit && stripLeadingZeros(bytes) == stripLeadingZeros(original);
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

kestrove::Result<kestrove::UnlockedMaster> unlock(const Bytes& password, const Bytes& salt,
                                                  const Bytes& sealed, const Bytes& userPublic,
                                                  const Bytes& umPri, const Bytes& masterPublic) {
  auto handle = kestrove::UnlockedMaster::Unlock(password, salt, sealed, userPublic, umPri,
                                                 masterPublic);
  kestrove_fuzz::requireCleanErrorQueue();
  return handle;
}

// A one-shot operation's outcome and the handle's for the same values agree.
template <class T>
void requireSameOutcome(const kestrove::Result<T>& once, const kestrove::Result<T>& viaHandle) {
  require(once.has_value() == viaHandle.has_value(), "the handle succeeded or failed otherwise");
  if (!once) {
    require(once.error().message == viaHandle.error().message, "the handle failed otherwise");
  }
}

bool isChainError(const std::string& m) {
  return m == "Sealed private key too short" || m.starts_with("Public key too large: ") ||
         m == "Private key too large" || m == kestrove::kDecryptionError;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The unchanged chain must open, or every property below would hold for the wrong reason.
  const Fixed& f = fixed();
  const auto plain = kestrove::Decrypt(f.password, f.salt, f.sealed, f.userPublic, f.umPri,
                                       f.masterPublic, f.ciphertext);
  if (!plain || !kestrove_fuzz::sameBytes(*plain, kPlaintext)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  Edits edits(data, size);
  const std::uint8_t mode = edits.next();
  const bool authorise = (mode & 1) != 0;
  const bool viaHandle = (mode & 2) != 0;
  Bytes password = f.password, salt = f.salt, sealed = f.sealed, userPublic = f.userPublic,
        umPri = f.umPri, masterPublic = f.masterPublic;
  Bytes last = authorise ? f.otherPublic : f.ciphertext;
  for (Bytes* value : {&password, &salt, &sealed, &userPublic, &umPri, &masterPublic, &last}) {
    edits.apply(*value);
  }

  // Decrypt computes with the master modulus, and Authorise checks the unwrapped exponent
  // against it before wrapping it for anyone. Both public keys are taken only at their kind's
  // exact width (no leading zeros): anything else is not a key an opened exponent is checked
  // against.
  const bool masterIntact = masterPublic == f.masterPublic;
  const bool chainIntact = concat(password, salt) == concat(f.password, f.salt) &&
                           sealed == f.sealed &&
                           userPublic == f.userPublic &&
                           sameNumber(umPri, f.umPri, kUserModulusBytes) && masterIntact;

  if (!authorise) {
    const auto plain =
        kestrove::Decrypt(password, salt, sealed, userPublic, umPri, masterPublic, last);
    kestrove_fuzz::requireCleanErrorQueue();
    if (viaHandle) {
      const auto handle = unlock(password, salt, sealed, userPublic, umPri, masterPublic);
      if (!handle) {
        requireSameOutcome(plain, kestrove::Result<kestrove::SecretBytes>(
                                      std::unexpected(handle.error())));
      } else {
        const auto again = handle->Decrypt(last);
        kestrove_fuzz::requireCleanErrorQueue();
        requireSameOutcome(plain, again);
        if (plain) require(*plain == *again, "the handle decrypted to another plaintext");
      }
    }
    const bool shouldOpen = chainIntact && sameNumber(last, f.ciphertext, kMasterModulusBytes);
    if (plain) {
      require(shouldOpen, "a changed chain or ciphertext decrypted");
      require(kestrove_fuzz::sameBytes(*plain, kPlaintext), "decrypted to another plaintext");
    } else {
      require(!shouldOpen, "an intact chain was refused");
      require(isChainError(plain.error().message), "unknown refusal");
    }
    return 0;
  }

  const auto wrapped =
      kestrove::Authorise(password, salt, sealed, userPublic, umPri, masterPublic, last);
  kestrove_fuzz::requireCleanErrorQueue();
  if (viaHandle) {
    const auto handle = unlock(password, salt, sealed, userPublic, umPri, masterPublic);
    if (!handle) {
      requireSameOutcome(wrapped, kestrove::Result<Bytes>(std::unexpected(handle.error())));
    } else {
      // OAEP is randomised: the two wraps differ, but both unwrap to the master exponent.
      const auto again = handle->Authorise(last);
      kestrove_fuzz::requireCleanErrorQueue();
      requireSameOutcome(wrapped, again);
      if (wrapped) {
        require(again->size() == wrapped->size(), "the handle wrapped to another length");
        if (stripLeadingZeros(last) == stripLeadingZeros(f.otherPublic)) {
          const auto unwrapped = kestrove::decryptData(f.other, *again);
          require(unwrapped.has_value() && kestrove_fuzz::sameBytes(*unwrapped, f.masterD),
                  "the new user cannot unwrap the handle's wrap");
        }
      }
    }
  }
  if (!chainIntact) {
    require(!wrapped, "a changed chain authorised");
    require(isChainError(wrapped.error().message), "unknown refusal");
    return 0;
  }
  const Bytes newModulus = stripLeadingZeros(last);
  if (last.size() > kestrove::kMaxKeyBytes) {
    require(!wrapped &&
                wrapped.error().message == "Public key too large: " + std::to_string(last.size()),
            "oversized new public key not refused");
  } else if (newModulus.size() < 2 * 28 + 2 + f.masterD.size()) {
    require(!wrapped && wrapped.error().message == kestrove::kMessageTooLong,
            "too small a new key not refused as such");
  } else if ((newModulus.back() & 1) == 0) {
    require(!wrapped && wrapped.error().message == kestrove::kEvenModulus,
            "even new modulus not refused as such");
  } else {
    require(wrapped.has_value(), "an intact chain and a usable new key were refused");
    require(wrapped->size() == newModulus.size(), "wrapped key not as long as the modulus");
    if (newModulus == stripLeadingZeros(f.otherPublic)) {
      const auto unwrapped = kestrove::decryptData(f.other, *wrapped);
      require(unwrapped.has_value() && kestrove_fuzz::sameBytes(*unwrapped, f.masterD),
              "the new user cannot unwrap the master key");
    }
  }
  if (!wrapped) require(kestrove_fuzz::isKnownError(wrapped.error().message), "unknown error text");
  return 0;
}

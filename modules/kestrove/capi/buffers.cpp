// SPDX-License-Identifier: Apache-2.0
#include "buffers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace kestrove::capi {

namespace {

// Every buffer the library fills sits behind a guard (a word that only this buffer, at this
// address and of this size, carries while it is live, the size again and the block malloc
// gave), and its address is in the library's table of live buffers. kestrove_free finds the
// address in the table and checks the guard before it touches anything, so a buffer released
// twice, one whose size was changed, or one the library never filled, stops the process with a
// message instead of wiping and freeing memory that is no longer ours.
//
// A stale copy of a released buffer holds nothing but an address and a size, so it can only be
// told from a live buffer by its address: once malloc hands the same block out again, a new
// buffer at the same address would carry a valid guard for the copy too. So the library never
// hands out an address that one of the last kRecent released buffers had. Two things see to it:
//  - A released block, wiped, is not given back to malloc at once but kept (up to kRecent
//    blocks and kKeptBytes in all, the oldest freed first), so malloc cannot hand out the same
//    memory while its address is a recent one. This alone covers the common case of a caller
//    that releases each result before the next call, where malloc would give back the same
//    block every time.
//  - Each block has room for its data at one of kSlots places, and the first place not among
//    the recent addresses is used; when every place of the block malloc gave is a recent one
//    (a block freed early because the kept blocks reached kKeptBytes), that block is held while
//    malloc is asked again. kHeldBlocks is enough that this always ends: the held blocks are
//    distinct, so kHeldBlocks + 1 of them have more places than there are recent addresses.
// A stale copy of any of the last kRecent released buffers is then never live, and its release
// stops the process.
struct Guard {
  std::uint64_t canary;
  std::uint64_t size;
  void* block;
  std::uint64_t unused;
};
static_assert(sizeof(Guard) % alignof(std::max_align_t) == 0);
constexpr std::uint64_t kCanary = 0x6b6573747276d1a5ULL;
constexpr std::uint64_t kDead = 0xdeadfee1deadfee1ULL;
// The released buffers whose addresses are never given out again, the places in a block
// (alignof(max_align_t) apart), the blocks held at most while looking for one with a free
// place, and the memory that released blocks kept from malloc may take.
constexpr std::size_t kRecent = 4096;
constexpr std::size_t kSlots = 16;
constexpr std::size_t kHeldBlocks = kRecent / kSlots + 1;
constexpr std::size_t kStep = alignof(std::max_align_t);
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
constexpr std::size_t kOverhead = sizeof(Guard) + (kSlots - 1) * kStep + 1;

// Takes the address as a number: only where the buffer is matters, never what it holds.
std::uint64_t canaryFor(std::uintptr_t address, std::size_t size) {
  return kCanary ^ static_cast<std::uint64_t>(address) ^
         (static_cast<std::uint64_t>(size) * 0x9e3779b97f4a7c15ULL);
}

std::uintptr_t addressOf(const std::uint8_t* data) {
  return reinterpret_cast<std::uintptr_t>(data);
}

Guard* guardOf(std::uint8_t* data) { return reinterpret_cast<Guard*>(data) - 1; }

constexpr const char* kNotLive =
    "kestrove_free: not a live buffer of this library (released twice, resized, or never "
    "filled by it); stopping before the heap is corrupted";

[[noreturn]] void misuse(const char* what) noexcept {
  // fputs, not fprintf: nothing to format, and builds without _FORTIFY_SOURCE (clang's, the
  // sanitizers') would otherwise import an unchecked printf-family function.
  std::fputs("kestrove: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// A set of addresses (never 0) in an open-addressing table: linear probing, and deletion by
// shifting back the entries after the removed one, so that no tombstones build up. Kept flat
// rather than node-based: every buffer passes through the sets twice, and a node allocation
// and a cache miss each time would cost more than the rest of a small call.
class AddressSet {
 public:
  // A table of `capacity` places (a power of two); grows only on insert(), which may throw
  // std::bad_alloc.
  explicit AddressSet(std::size_t capacity) : places_(capacity, 0) {}

  bool contains(std::uintptr_t address) const noexcept {
    for (std::size_t i = home(address);; i = next(i)) {
      if (places_[i] == address) return true;
      if (places_[i] == 0) return false;
    }
  }
  // Adds an address not in the set.
  void insert(std::uintptr_t address) {
    if (2 * (count_ + 1) > places_.size()) grow();
    add(address);
  }
  // Whether the address was in the set; it is not afterwards.
  bool erase(std::uintptr_t address) noexcept {
    std::size_t i = home(address);
    while (places_[i] != address) {
      if (places_[i] == 0) return false;
      i = next(i);
    }
    // Shift back each later entry of the run that may move into the hole (its home is not
    // between the hole and itself, cyclically), then empty what is left.
    for (std::size_t j = next(i);; j = next(j)) {
      if (places_[j] == 0) break;
      const std::size_t h = home(places_[j]);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (!stays) {
        places_[i] = places_[j];
        i = j;
      }
    }
    places_[i] = 0;
    --count_;
    return true;
  }

 private:
  std::size_t home(std::uintptr_t address) const noexcept {
    // Fibonacci hashing of the address without its always-zero low bits.
    return static_cast<std::size_t>(((static_cast<std::uint64_t>(address) >> 4) *
                                     0x9e3779b97f4a7c15ULL) >> 32) & (places_.size() - 1);
  }
  std::size_t next(std::size_t i) const noexcept { return (i + 1) & (places_.size() - 1); }
  void add(std::uintptr_t address) noexcept {
    std::size_t i = home(address);
    while (places_[i] != 0) i = next(i);
    places_[i] = address;
    ++count_;
  }
  void grow() {
    std::vector<std::uintptr_t> old(places_.size() * 2, 0);
    old.swap(places_);
    count_ = 0;
    for (const std::uintptr_t address : old) {
      if (address != 0) add(address);
    }
  }

  std::vector<std::uintptr_t> places_;
  std::size_t count_ = 0;
};

// The addresses of live buffers, and the last kRecent released ones in order of release, each
// with its wiped block while the block is still kept from malloc.
class Registry {
 public:
  Registry() : live_(64), recentSet_(2 * kRecent) {}

  // Where in `block` the data of a new buffer goes: the first place whose address is not a
  // recent one, recorded as live. Null when memory ran out, or when every place is a recent
  // one.
  std::uint8_t* place(void* block) noexcept {
    std::lock_guard lock(mutex_);
    try {
      auto* first = static_cast<std::uint8_t*>(block) + sizeof(Guard);
      for (std::size_t slot = 0; slot < kSlots; ++slot) {
        std::uint8_t* data = first + slot * kStep;
        if (recentSet_.contains(addressOf(data))) continue;
        live_.insert(addressOf(data));
        return data;
      }
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
  }
  // Releases a buffer: stops the process unless data is a live buffer's of that size; else
  // wipes it, and its address becomes a recent one and its block is kept from malloc (the
  // oldest kept blocks beyond kKeptBytes in all are freed, as is the block of the release that
  // leaves the recent ones). One lock for all of it: two threads releasing copies of one buffer
  // at once see it live once.
  void release(std::uint8_t* data, std::size_t size) noexcept {
    std::lock_guard lock(mutex_);
    const auto address = addressOf(data);
    // The table first: the guard of an address that is not live may not be ours to read.
    if (!live_.erase(address)) misuse(kNotLive);
    Guard* guard = guardOf(data);
    if (guard->canary != canaryFor(address, size) || guard->size != size) misuse(kNotLive);
    // Wipe before free: any of these may hold a plaintext.
    OPENSSL_cleanse(data, size + 1);
    void* block = guard->block;
    const std::size_t bytes = kOverhead + size;
    guard->canary = kDead;
    guard->size = 0;
    // The ring's oldest entry, when full, makes room: its address is no longer a recent one.
    Released& slot = ring_[head_];
    if (count_ == kRecent) {
      recentSet_.erase(slot.address);
      if (freed_ > 0) {
        --freed_;  // its block went already
      } else {
        std::free(slot.block);
        keptBytes_ -= slot.bytes;
      }
    } else {
      ++count_;
    }
    slot = Released{address, block, bytes};
    recentSet_.insert(address);  // never grows: the table has room for twice kRecent
    keptBytes_ += bytes;
    head_ = (head_ + 1) % kRecent;
    // While the kept memory is too much, the oldest blocks still kept go back to malloc; the
    // first freed_ entries from the oldest are those whose blocks went so.
    const std::size_t oldest = (head_ + kRecent - count_) % kRecent;
    while (keptBytes_ > kKeptBytes) {
      Released& r = ring_[(oldest + freed_) % kRecent];
      std::free(r.block);
      r.block = nullptr;
      keptBytes_ -= r.bytes;
      ++freed_;
    }
  }

 private:
  struct Released {
    std::uintptr_t address = 0;
    void* block = nullptr;
    std::size_t bytes = 0;
  };
  std::mutex mutex_;
  AddressSet live_;
  AddressSet recentSet_;
  std::array<Released, kRecent> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t freed_ = 0;
  std::size_t keptBytes_ = 0;
};

Registry& registry() noexcept {
  // Never destroyed: buffers may be released by a host's own destructors at exit.
  static Registry* const made = new Registry;
  return *made;
}

// A guarded buffer of size bytes and one NUL after them; null when memory ran out.
std::uint8_t* allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX - kOverhead) return nullptr;
  std::array<void*, kHeldBlocks> held;  // only the first `holding` are set, and read
  std::size_t holding = 0;
  void* block = nullptr;
  std::uint8_t* data = nullptr;
  for (;;) {
    block = std::malloc(kOverhead + size);
    if (block == nullptr) break;
    data = registry().place(block);
    if (data != nullptr || holding == held.size()) break;
    held[holding++] = block;  // every place used lately: keep it while malloc gives another
  }
  for (std::size_t i = 0; i < holding; ++i) std::free(held[i]);
  if (data == nullptr) {
    std::free(block);
    return nullptr;
  }
  *guardOf(data) = Guard{canaryFor(addressOf(data), size), size, block, 0};
  data[size] = 0;
  return data;
}

}  // namespace

void release(kestrove_buffer* buffer) noexcept {
  if (buffer == nullptr || buffer->data == nullptr) return;
  registry().release(buffer->data, buffer->size);
  buffer->data = nullptr;
  buffer->size = 0;
}

// Apart from Outputs, whose instances for different output counts would otherwise compile to
// one body that GCC then reads as out of bounds.
void fill(kestrove_buffer* target, ByteView bytes) {
  std::uint8_t* data = allocate(bytes.size());
  if (data == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  *target = kestrove_buffer{data, bytes.size()};
}

}  // namespace kestrove::capi

extern "C" void kestrove_free(kestrove_buffer* buffer) { kestrove::capi::release(buffer); }

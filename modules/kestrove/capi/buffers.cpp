// SPDX-License-Identifier: Apache-2.0
#include "buffers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>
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

// The addresses of live buffers, and of the last kRecent released ones in order of release.
class Registry {
 public:
  // Where in `block` the data of a new buffer goes: the first place whose address is not a
  // recent one, recorded as live. Null when memory ran out.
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
  // Whether data is a live buffer's; if so, it is one no longer and becomes a recent one.
  bool retire(const std::uint8_t* data) noexcept {
    std::lock_guard lock(mutex_);
    const auto address = addressOf(data);
    if (live_.erase(address) == 0) return false;
    try {
      if (recent_.size() == kRecent) {
        recentSet_.erase(recent_.front());
        recent_.pop_front();
      }
      recent_.push_back(address);
      recentSet_.insert(address);
    } catch (const std::bad_alloc&) {
      // The buffer is released all the same; only the memory of its address is lost.
    }
    return true;
  }
  // Keeps a retired buffer's wiped block from malloc, freeing the oldest kept blocks beyond
  // kRecent of them or kKeptBytes in all.
  void keep(void* block, std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    try {
      kept_.push_back(Kept{block, bytes});
      keptBytes_ += bytes;
    } catch (const std::bad_alloc&) {
      std::free(block);  // the slots and the recent addresses still keep its address unused
    }
    while (!kept_.empty() && (kept_.size() > kRecent || keptBytes_ > kKeptBytes)) {
      keptBytes_ -= kept_.front().bytes;
      std::free(kept_.front().block);
      kept_.pop_front();
    }
  }

 private:
  struct Kept {
    void* block;
    std::size_t bytes;
  };
  std::mutex mutex_;
  std::unordered_set<std::uintptr_t> live_;
  std::deque<std::uintptr_t> recent_;
  std::unordered_set<std::uintptr_t> recentSet_;
  std::deque<Kept> kept_;
  std::size_t keptBytes_ = 0;
};

Registry& registry() noexcept {
  // Never destroyed: buffers may be released by a host's own destructors at exit.
  static Registry* const made = new Registry;
  return *made;
}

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

// A guarded buffer of size bytes and one NUL after them; null when memory ran out.
std::uint8_t* allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX - kOverhead) return nullptr;
  std::array<void*, kHeldBlocks> held{};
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
  // The table first: the guard of an address that is not live may not be ours to read.
  if (!registry().retire(buffer->data)) {
    misuse(kNotLive);
  }
  Guard* guard = guardOf(buffer->data);
  if (guard->canary != canaryFor(addressOf(buffer->data), buffer->size) ||
      guard->size != buffer->size) {
    misuse(kNotLive);
  }
  // Wipe before free: any of these may hold a plaintext.
  OPENSSL_cleanse(buffer->data, buffer->size + 1);
  void* block = guard->block;
  const std::size_t bytes = kOverhead + buffer->size;
  guard->canary = kDead;
  guard->size = 0;
  registry().keep(block, bytes);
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

// SPDX-License-Identifier: Apache-2.0
#include "buffers.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace kestrove::capi {

namespace {

// Every buffer the library fills sits behind a guard: a word that only this buffer, at this
// address and of this size, carries while it is live, and the size again. kestrove_free checks
// it before touching anything, so a buffer released twice (through a copy of the structure), one
// whose size was changed, or one the library never filled, stops the process with a message
// instead of wiping and freeing memory that is no longer ours. A second release finds the guard
// overwritten: by the dead mark written below, or by the allocator's own use of freed memory,
// which the wipe used to erase (hiding the double free from the allocator's check).
struct Guard {
  std::uint64_t canary;
  std::uint64_t size;
};
static_assert(sizeof(Guard) % alignof(std::max_align_t) == 0 || sizeof(Guard) == 16);
constexpr std::uint64_t kCanary = 0x6b6573747276d1a5ULL;
constexpr std::uint64_t kDead = 0xdeadfee1deadfee1ULL;

// Takes the address as a number: only where the buffer is matters, never what it holds.
std::uint64_t canaryFor(std::uintptr_t address, std::size_t size) {
  return kCanary ^ static_cast<std::uint64_t>(address) ^
         (static_cast<std::uint64_t>(size) * 0x9e3779b97f4a7c15ULL);
}

std::uintptr_t addressOf(const std::uint8_t* data) {
  return reinterpret_cast<std::uintptr_t>(data);
}

Guard* guardOf(std::uint8_t* data) { return reinterpret_cast<Guard*>(data) - 1; }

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
  if (size > SIZE_MAX - sizeof(Guard) - 1) return nullptr;
  void* block = std::malloc(sizeof(Guard) + size + 1);
  if (block == nullptr) return nullptr;
  auto* data = reinterpret_cast<std::uint8_t*>(static_cast<Guard*>(block) + 1);
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  *static_cast<Guard*>(block) = Guard{canaryFor(address, size), size};
  data[size] = 0;
  return data;
}

}  // namespace

void release(kestrove_buffer* buffer) noexcept {
  if (buffer == nullptr || buffer->data == nullptr) return;
  Guard* guard = guardOf(buffer->data);
  if (guard->canary != canaryFor(addressOf(buffer->data), buffer->size) ||
      guard->size != buffer->size) {
    misuse("kestrove_free: not a live buffer of this library (released twice, resized, or "
           "never filled by it); stopping before the heap is corrupted");
  }
  // Wipe before free: any of these may hold a plaintext.
  OPENSSL_cleanse(buffer->data, buffer->size + 1);
  guard->canary = kDead;
  guard->size = 0;
  std::free(guard);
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

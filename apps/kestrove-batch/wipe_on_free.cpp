// SPDX-License-Identifier: Apache-2.0
// kestrove-batch lives long and handles one secret after another, and C++ code copies them
// into buffers it does not own: nlohmann's parser keeps the raw characters of the token it
// reads, std::string and std::vector grow by moving to a new block and freeing the old. So the
// program replaces the global operator new and delete: every block C++ code frees is wiped
// first, whoever allocated it. Only this program links it; the library and its other users
// rely on their own wiping (SecretBytes, OPENSSL_cleanse). Blocks libcrypto allocates go
// through malloc and are not covered: the library clears what it puts there.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

void* operator new(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  // The whole block as malloc gave it, which may be more than was asked for.
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

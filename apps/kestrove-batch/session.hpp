// SPDX-License-Identifier: Apache-2.0
// The request protocol of kestrove-batch, without the process: a line is read and checked in
// request order (Session::prepare), which answers at once or gives a Job; a Job runs its
// library operation, on any thread, and gives the response line. Handles to unlocked master
// keys live in the Session.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "request.hpp"
#include "bytes.hpp"
#include "unlock.hpp"

namespace kestrove::batch {

// The longest line read, without its newline: far above the largest request (under 4 KiB).
inline constexpr std::size_t kMaxLineBytes = 65536;
// Handles held at once unless the program is told otherwise. Each holds a master key and its
// libcrypto form, a few KiB.
inline constexpr std::size_t kDefaultMaxHandles = 64;
// The highest bcrypt cost checkPass computes unless the program is told otherwise; a request
// may only lower it.
// kestrove makes its hashes at cost 10; a hash of a higher cost came from elsewhere, and each
// step above doubles the time it holds a worker (cost 31: about 34 hours).
inline constexpr unsigned kDefaultMaxCost = 12;
// The caps that may be set: bcrypt's own range of costs.
inline constexpr unsigned kLowestMaxCost = 4;
inline constexpr unsigned kHighestMaxCost = 31;

// The unlocked master keys of a session by handle, and the unlocks still running, at most
// `cap` of both together. Safe to use from several threads.
class Handles {
 public:
  explicit Handles(std::size_t cap) : cap_(cap) {}

  // For an unlock, in request order: true when it may make a handle. At the cap it first
  // waits for the unlocks still running, so that whether a later unlock fits never depends
  // on how fast earlier ones ran.
  bool reserve();
  // The end of a reserved unlock: its key under a new handle (32 lowercase hex digits from
  // the random source). The reservation is settled on every way out: it becomes the handle,
  // or it is given back when the random source fails (its error) or an allocation throws
  // std::bad_alloc (passed on), so that a later unlock at the cap never waits for it.
  Result<std::string> add(UnlockedMaster&& key);
  // A reserved unlock that failed, or never ran.
  void cancel();

  // The key of a handle, shared: release does not free it while a caller holds it. Null for
  // an unknown or released handle.
  std::shared_ptr<const UnlockedMaster> find(std::string_view handle) const;
  // Forgets a handle; its key is wiped once no caller holds it. False when unknown.
  bool release(std::string_view handle);
  // Forgets every handle (end of input).
  void clear();
  // The handles held and their keys, ordered by handle, for a listing of their limits.
  std::vector<std::pair<std::string, std::shared_ptr<const UnlockedMaster>>> list() const;
  std::size_t held() const;
  // Unlocks reserved and not yet settled by add or cancel.
  std::size_t pending() const;

 private:
  std::size_t cap_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t pending_ = 0;
  std::map<std::string, std::shared_ptr<const UnlockedMaster>, std::less<>> live_;
};

struct ModeSpec;
struct JobValues;

// One checked request, ready to run its operation. Holds the request's values (wiped when it
// goes), the key of its handle, and for an unlock the place reserved for the new handle.
class Job {
 public:
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();

  // Decodes the values, in the order the command line's mode decodes them, calls the library
  // and returns the response line (no newline): the outputs, or the first failure with its
  // message and reason as the command line and the library give them.
  SecretText run();
  // The mode's name, as requested.
  std::string_view mode() const;

 private:
  friend class Session;
  Job(const ModeSpec& mode, std::optional<std::string> id, std::unique_ptr<JobValues> values);
  const ModeSpec* mode_;
  std::optional<std::string> id_;
  std::unique_ptr<JobValues> values_;
};

class Session {
 public:
  // maxCost: the bcrypt cost cap of checkPass (kLowestMaxCost to kHighestMaxCost).
  // limits: those of every unlock (0 in a field: none).
  // Both are ceilings: a request may set lower ones, one by one, and is refused, naming both
  // values, when it asks for a higher one or for none under a set limit.
  explicit Session(std::size_t maxHandles = kDefaultMaxHandles,
                   unsigned maxCost = kDefaultMaxCost,
                   const UnlockedMaster::Limits& limits = {})
      : handles_(maxHandles), maxCost_(maxCost), limits_(limits) {}

  // Reads and checks one request line (without its newline); call in request order, from one
  // thread. A request that fails to be read or checked, release and version are answered at
  // once; every other request becomes a Job. Handles are looked up, released and reserved here,
  // so that each request sees exactly the handles made and released by the lines before it.
  std::variant<SecretText, Job> prepare(std::string_view line);

  // The answers for lines the process cannot give to prepare: one longer than kMaxLineBytes,
  // and one cut short by the end of the input.
  static SecretText overlongLine();
  static SecretText truncatedLine();

  Handles& handles() { return handles_; }

 private:
  std::variant<SecretText, Job> check(Request& request);

  Handles handles_;
  unsigned maxCost_;
  UnlockedMaster::Limits limits_;
};

// The highest time limit an unlock takes, in seconds (the library's range).
inline constexpr std::uint64_t kMaxLimitSeconds = 4294967295;

// The response to a request with this id (when it had one) that failed.
SecretText errorResponse(const std::optional<std::string>& id, const Failure& failure);

// Clears kScrubStackBytes of the calling thread's stack below the caller's frame. The memory
// wiped before it is freed is the heap's; the stack keeps what the deeper calls of a request
// left there: nlohmann's parser and serializer hold characters of the value they read or
// write in buffers of their own on the stack (the serializer 512 bytes of the string it
// escapes), and libcrypto and Nettle work on keys and passwords in local variables. Call it
// where those calls have returned: after each line is read and checked, and after each job
// has run and its values are gone.
void scrubStack() noexcept;
// More than the deepest of those calls uses below the frame that calls scrubStack (a few KiB,
// Nettle's Blowfish state the largest part), far less than a thread's stack.
inline constexpr std::size_t kScrubStackBytes = 64 * 1024;

}  // namespace kestrove::batch

// SPDX-License-Identifier: Apache-2.0
// What the host process did to libcrypto that no context of our own keeps out. Internal; not
// installed.
#pragma once

#include "bytes.hpp"

namespace kestrove {

// Whether libcrypto would hand any part of an operation to code the host put there. The
// library's context keeps out configurations, providers and default properties, and its own
// random draws go to its generators directly; but libcrypto still consults process-wide
// legacy hooks inside every context: an RSA key made inside the provider takes the default RSA
// engine and the default RSA method, and the provider's OAEP seeds and blinding values come
// through the process's random method (a random engine, or RAND_set_rand_method). No call of
// libcrypto's public interface goes around them, so an operation that would meet one is refused
// before it handles any secret.
// Errors: "unsafe host: <what was found> would see kestrove's keys and random values",
// Reason::kUnsafeHost.
Result<void> CheckHost();

}  // namespace kestrove

// SPDX-License-Identifier: Apache-2.0
// Arbitrary input lines through kestrove-batch's request reader and checks (Session::prepare),
// and the quick operations through Job::run.
//
// Properties: every response is one line of valid JSON holding an object; a failure holds
// "error", a one-line printable ASCII message, and "reason", one of the known reasons, and
// besides them only an id; a success holds neither; an echoed id is the same JSON value as the
// request's id. The slow operations (key generation, bcrypt) are checked but not run. Any
// "$H" in a line is replaced by the last handle an unlock gave, so that the handle paths are
// reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "session.hpp"
#include "fuzz_common.hpp"

namespace {

using kestrove_fuzz::require;

bool knownReason(std::string_view reason) {
  static constexpr std::string_view kReasons[] = {
      "internal_error", "invalid_input", "wrong_password", "mismatched_credentials",
      "bad_ciphertext", "cost_too_high", "no_memory",      "invalid_argument",
      "invalid_request", "too_many_handles", "handle_expired"};
  return std::find(std::begin(kReasons), std::end(kReasons), reason) != std::end(kReasons);
}

// Checks one response to `request`; returns its handle when it made one.
std::string check(std::string_view request, const kestrove::batch::SecretText& text) {
  const std::string_view response(text.data(), text.size());
  require(response.find('\n') == std::string_view::npos, "response spans lines");
  const auto parsed = nlohmann::json::parse(response, nullptr, false);
  require(!parsed.is_discarded(), "response is not JSON");
  require(parsed.is_object(), "response is not an object");
  if (parsed.contains("error")) {
    require(parsed["error"].is_string() && parsed.contains("reason") &&
                parsed["reason"].is_string(),
            "failure without a message and a reason");
    const std::string message = parsed["error"];
    require(!message.empty() && std::all_of(message.begin(), message.end(),
                                            [](char c) { return c >= 0x20 && c <= 0x7e; }),
            "message not one line of printable ASCII");
    require(knownReason(parsed["reason"].get<std::string>()), "unknown reason");
    require(parsed.size() == (parsed.contains("id") ? 3u : 2u), "failure holds more");
  } else {
    require(!parsed.contains("reason"), "reason without an error");
  }
  if (parsed.contains("id")) {
    // nlohmann keeps the last of repeated names; a request with one is refused, so the id
    // the request holds is the only one.
    const auto sent = nlohmann::json::parse(request, nullptr, false);
    require(!sent.is_discarded() && sent.is_object() && sent.contains("id"),
            "id echoed for a request without one");
    require(sent["id"] == parsed["id"], "echoed id is another value");
  }
  return parsed.contains("handle") && parsed["handle"].is_string()
             ? parsed["handle"].get<std::string>()
             : std::string();
}

bool quick(std::string_view mode) {
  // rotate generates a key: checked, not run.
  return mode == "encrypt" || mode == "decrypt" || mode == "authorise" || mode == "unlock" ||
         mode == "rewrap";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrove::batch::Session session(2);
  std::string handle = "0";
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int lines = 0; lines < 8 && !input.empty(); ++lines) {
    const std::size_t newline = input.find('\n');
    std::string line(input.substr(0, newline));
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    for (std::size_t at; (at = line.find("$H")) != std::string::npos;) {
      line.replace(at, 2, handle);
    }
    auto prepared = session.prepare(line);
    if (auto* response = std::get_if<kestrove::batch::SecretText>(&prepared)) {
      check(line, *response);
      continue;
    }
    auto& job = std::get<kestrove::batch::Job>(prepared);
    if (!quick(job.mode())) continue;
    const std::string made = check(line, job.run());
    if (!made.empty()) handle = made;
    kestrove_fuzz::requireCleanErrorQueue();
  }
  return 0;
}

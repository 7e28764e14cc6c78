// SPDX-License-Identifier: Apache-2.0
#include "request.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace kestrove::batch {

namespace {

// nlohmann's JSON with the string type above: the parser's buffer for the token it reads (a
// password, say) and every string the serializer writes are wiped when freed. The parser keeps
// one more copy of the current token's raw characters, for its own error messages, in a plain
// vector: that one is freed unwiped (kestrove-batch wipes every block it frees; see
// wipe_on_free.cpp).
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretText>;

// Compact JSON text built one event at a time: commas and colons where they belong.
class CompactWriter {
 public:
  std::string text;

  void scalar(std::string_view token) {
    separate();
    text += token;
  }
  void open(char bracket, bool object) {
    separate();
    text += bracket;
    frames_.push_back({object, 0});
  }
  void close(char bracket) {
    text += bracket;
    frames_.pop_back();
  }
  void key(std::string_view name) {
    if (frames_.back().count++ > 0) text += ',';
    text += jsonString(name);
    text += ':';
  }
  bool done() const { return frames_.empty(); }

 private:
  // A value in an array follows a comma unless it is the first; in an object, its key did it.
  void separate() {
    if (frames_.empty() || frames_.back().object) return;
    if (frames_.back().count++ > 0) text += ',';
  }
  struct Frame {
    bool object;
    std::size_t count;
  };
  std::vector<Frame> frames_;
};

// The parser's events, turned into a Request. Depth counts the open objects and arrays: the
// request object is depth 1, its members' values are read at depth 1, anything nested deeper
// belongs to one of them.
class RequestReader {
 public:
  using string_t = SecretJson::string_t;

  explicit RequestReader(Request& request) : request_(request) {}

  std::optional<Failure> failure;

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(SecretJson::number_integer_t value) {
    return scalar(std::to_string(value), true);
  }
  bool number_unsigned(SecretJson::number_unsigned_t value) {
    return scalar(std::to_string(value), true);
  }
  // The number's own text: a double would change 0.1000 or 1e400 on the way back.
  bool number_float(SecretJson::number_float_t, const string_t& text) {
    return scalar(std::string_view(text));
  }
  bool string(string_t& value) {
    if (!valueStarts()) return false;
    if (capturing_) {
      id_.scalar(std::string_view(jsonString(value)));
      finishCapture();
    } else if (depth_ == 1) {
      Member& m = request_.members.back();
      m.isString = true;
      m.value.assign(value.begin(), value.end());
    }
    // The parser's own buffer: wiped now rather than when it is next overwritten.
    OPENSSL_cleanse(value.data(), value.size());
    return true;
  }
  bool binary(SecretJson::binary_t&) { return notJson(0); }

  bool start_object(std::size_t) { return open('{', true); }
  bool start_array(std::size_t) { return open('[', false); }
  bool end_object() { return close('}', true); }
  bool end_array() { return close(']', false); }

  bool key(string_t& name) {
    if (!names_.back().insert(name).second) {
      failure = Failure{"duplicate name in request: " + escapeInput(std::string_view(name)),
                        kInvalidRequest};
      return false;
    }
    if (capturing_) {
      id_.key(std::string_view(name));
    } else if (depth_ == 1) {
      memberName_.assign(name.begin(), name.end());
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    return notJson(position);
  }

 private:
  bool notJson(std::size_t position) {
    failure = Failure{"request is not valid JSON (error at byte " + std::to_string(position) + ")",
                      kInvalidRequest};
    return false;
  }

  // A value begins at the current depth. At depth 0 only the request object may; at depth 1
  // it is the value of memberName_, which starts the capture of the id or a new member.
  bool valueStarts() {
    if (depth_ == 0) {
      failure = Failure{"request is not a JSON object", kInvalidRequest};
      return false;
    }
    if (depth_ == 1) {
      if (memberName_ == "id") {
        capturing_ = true;
      } else {
        request_.members.push_back(Member{memberName_, false, {}, {}});
      }
    }
    return true;
  }

  bool scalar(std::string_view token, bool integer = false) {
    if (!valueStarts()) return false;
    if (capturing_) {
      id_.scalar(token);
      finishCapture();
    } else if (depth_ == 1 && integer) {
      request_.members.back().integer = token;
    }
    return true;
  }

  bool open(char bracket, bool object) {
    // At depth 0 only the request object itself, which valueStarts would refuse.
    if (depth_ > 0 || !object) {
      if (!valueStarts()) return false;
      if (capturing_) id_.open(bracket, object);
    }
    ++depth_;
    if (object) names_.emplace_back();
    return true;
  }

  bool close(char bracket, bool object) {
    --depth_;
    if (object) names_.pop_back();
    if (capturing_) {
      id_.close(bracket);
      finishCapture();
    }
    return true;
  }

  void finishCapture() {
    if (!id_.done()) return;
    capturing_ = false;
    request_.id = std::move(id_.text);
  }

  Request& request_;
  std::size_t depth_ = 0;
  std::string memberName_;
  bool capturing_ = false;
  CompactWriter id_;
  // The names seen in each open object, innermost last.
  std::vector<std::set<SecretText, std::less<>>> names_;
};

}  // namespace

std::optional<Failure> readRequest(std::string_view line, Request& request) {
  request = Request{};
  RequestReader reader(request);
  // nlohmann's JSON parser itself, as basic_json::sax_parse runs it for JSON: sax_parse would
  // also compile in its readers of the binary formats (CBOR, BSON and others), never used here.
  // Strict: the whole line is one value; comments are not allowed.
  using Adapter = decltype(nlohmann::detail::input_adapter(line.begin(), line.end()));
  nlohmann::detail::parser<SecretJson, Adapter> parser(
      nlohmann::detail::input_adapter(line.begin(), line.end()), nullptr, true, false);
  const bool parsed = parser.sax_parse(&reader, true);
  if (reader.failure) return reader.failure;
  if (!parsed) return Failure{"request is not valid JSON", kInvalidRequest};
  return std::nullopt;
}

SecretText jsonString(std::string_view value) {
  const SecretJson string = SecretText(value);
  // The caller gives UTF-8; a stray invalid byte would become U+FFFD rather than throw.
  return string.dump(-1, ' ', false, SecretJson::error_handler_t::replace);
}

bool isUtf8(ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The well-formed sequences of the Unicode Standard, Table 3-7: the second byte's range
    // depends on the first, which rules out overlong forms, surrogates and values past
    // U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead == 0xe0) {
      length = 3;
      low = 0xa0;
    } else if (lead == 0xed) {
      length = 3;
      high = 0x9f;
    } else if (lead >= 0xe1 && lead <= 0xef) {
      length = 3;
    } else if (lead == 0xf0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xf1 && lead <= 0xf3) {
      length = 4;
    } else if (lead == 0xf4) {
      length = 4;
      high = 0x8f;
    } else {
      return false;
    }
    if (n - i < length || bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kestrove::batch

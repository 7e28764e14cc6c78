// SPDX-License-Identifier: Apache-2.0
// kestrove-batch end to end, through the built binary: every mode, every way a request fails
// with its message and reason (the command line's message wherever the command line has the
// same failure), values that are not UTF-8, handles, ids of every JSON type, the order of the
// responses under several workers, the line reader's limits and the process's exits, the bcrypt
// cost cap, and the host's libcrypto configuration left unread. Values made by the command line
// are accepted by kestrove-batch, and the reverse.
//
// Key generation is slow: the stored credentials of tests/fixtures serve wherever they can, and
// the keys the cross test needs are made once for the whole binary.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base64url.hpp"
#include "batch_process.hpp"
#include "fixture_reader.hpp"
#include "run_binary.hpp"
#include "version.hpp"

namespace {

using Json = nlohmann::ordered_json;
using kestrove::testing::BatchExit;
using kestrove::testing::BatchProcess;
using kestrove::testing::runBatch;

std::string b64(const std::vector<std::uint8_t>& bytes) { return kestrove::base64Encode(bytes); }
std::string b64(std::string_view text) {
  return kestrove::base64Encode(kestrove::asBytes(text));
}
std::string unb64(std::string_view text) {
  const auto bytes = kestrove::base64DecodeOne(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A user's stored values, as base64url texts, and the password.
struct User {
  std::string uPass, uSalt, uPri, uPub, umPri, mPub;

  Json credentials() const {
    return {{"uPass", uPass}, {"uSalt", uSalt}, {"uPri", uPri},
            {"uPub", uPub},   {"umPri", umPri}, {"mPub", mPub}};
  }
  std::vector<std::string> cliCredentials() const {
    return {"-uPass", uPass, "-uSalt", uSalt, "-uPri",  uPri,
            "-uPub",  uPub,  "-umPri", umPri, "-mPub", mPub};
  }
};

// The fixture user holding the master key, made by an independent implementation.
const User& fixtureUser() {
  static const User user = [] {
    const auto& c = kestrove_test::DecryptCredentials();
    return User{kestrove_test::DecryptCredentialsPassword(), c.at("uSalt"), c.at("uPri"),
                c.at("uPub"), c.at("umPri"), c.at("mPub")};
  }();
  return user;
}

// Ciphertexts under the fixture master key and their plaintexts (text, binary, empty).
struct Sample {
  std::string name, ciphertext, plaintext;
};
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> out;
    const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
    for (std::size_t i = 1; i < records.size(); ++i) {
      const auto bytes = kestrove_test::FromHex(records[i].at("plaintext"));
      out.push_back({records[i].label(), records[i].at("ciphertext"),
                     std::string(bytes.begin(), bytes.end())});
    }
    return out;
  }();
  return all;
}
const Sample& sample(std::string_view name) {
  const auto it = std::ranges::find(samples(), name, &Sample::name);
  if (it == samples().end()) throw std::out_of_range(std::string(name));
  return *it;
}

// A bcrypt_kat.txt record: the password's bytes and the hash.
std::pair<std::string, std::string> bcryptCase(std::string_view name) {
  for (const auto& r : kestrove_test::ReadFixture("bcrypt_kat.txt")) {
    if (r.label() == name) {
      const auto bytes = kestrove_test::FromHex(r.at("password"));
      return {std::string(bytes.begin(), bytes.end()), r.at("hash")};
    }
  }
  throw std::out_of_range(std::string(name));
}

// A bcrypt_cost_cap.txt record: hashes above the default cost cap, the password's bytes and
// the hash.
std::pair<std::string, std::string> costCapCase(std::string_view name) {
  for (const auto& r : kestrove_test::ReadFixture("bcrypt_cost_cap.txt")) {
    if (r.label() == name) {
      const auto bytes = kestrove_test::FromHex(r.at("password"));
      return {std::string(bytes.begin(), bytes.end()), r.at("hash")};
    }
  }
  throw std::out_of_range(std::string(name));
}

// The note kestrove-batch adds to the decoder's message for a value with '+', '/' or '='.
std::string taughtMessage(const std::string& message, const std::string& first) {
  return message +
         " (values are base64url without padding: '-' and '_' for '+' and '/', no '='; first " +
         first + ")";
}

// User B's public key (fixture), as a new user to authorise.
std::string userBPublic() {
  return b64(kestrove_test::FromHex(kestrove_test::ReadFixture("user_b_key.txt").at(0).at("n")));
}

// A request line: the members in the order given.
std::string line(const Json& members) { return members.dump(); }
Json with(Json members, const Json& more) {
  for (const auto& [key, value] : more.items()) members[key] = value;
  return members;
}

Json parse(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << text;
  return parsed;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What the command line prints for the same request (its members as options).
std::string cliOutput(const Json& request) {
  std::vector<std::string> args;
  for (const auto& [key, value] : request.items()) {
    if (key == "id") continue;
    args.push_back("-" + key);
    args.push_back(value.get<std::string>());
  }
  return kestrove::testing::runKestrove(args).out;
}

// One row of the protocol table. The line is sent as it is; a check of "" error expects
// success and runs `check` on the response.
struct Case {
  Case(std::string name_, std::string line_, std::string id_, std::string error_,
       std::string reason_, std::function<void(const Json&)> check_ = nullptr)
      : name(std::move(name_)), line(std::move(line_)), id(std::move(id_)),
        error(std::move(error_)), reason(std::move(reason_)), check(std::move(check_)) {}
  std::string name;
  std::string line;
  std::string id;  // the id the response must carry, as JSON text; "" for none
  std::string error;
  std::string reason;
  std::function<void(const Json&)> check;
  // The command line, given the same values as options, prints "Error: " and the same
  // message (or, for a success, what `cliSays` holds), or `cliError` where it is set: the
  // command line's message where kestrove-batch adds to it.
  bool sameAsCli = false;
  std::string cliSays;
  std::string cliError;
};

std::vector<Case> protocolCases() {
  const User& a = fixtureUser();
  const Json creds = a.credentials();
  const std::string zeros448 = b64(std::vector<std::uint8_t>(448, 0));
  const std::string ones384 = b64(std::vector<std::uint8_t>(384, 1));
  const auto [asciiPass, asciiHash] = bcryptCase("ascii");
  const auto [highPass, highHash] = bcryptCase("high_bytes_ff_80");
  const Sample& text = sample("text");
  const Sample& binary = sample("binary_nul_newline");
  const Sample& empty = sample("empty");
  std::vector<Case> cases;
  const auto add = [&cases](Case c) { cases.push_back(std::move(c)); };
  const auto request = [](int id, const std::string& mode, const Json& members) {
    return line(with(Json{{"id", id}, {"mode", mode}}, members));
  };
  const auto cli = [](Case c) {
    c.sameAsCli = true;
    return c;
  };

  // Lines that are not requests: no id can be trusted, none is echoed.
  for (const auto& [name, text_, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"not JSON", "not json", "request is not valid JSON (error at byte 2)"},
           {"trailing comma", R"({"id":1,"mode":"setup",})", "request is not valid JSON (error at byte 24)"},
           {"comment", R"({"mode":"setup"} // note)", "request is not valid JSON (error at byte 18)"},
           {"second value", R"({"mode":"setup"} {})", "request is not valid JSON (error at byte 18)"},
           {"empty line", "", "request is not valid JSON (error at byte 1)"},
           {"lone surrogate", R"({"mode":"\ud800"})", "request is not valid JSON (error at byte 16)"},
           {"invalid UTF-8", "{\"mode\":\"\xff\"}", "request is not valid JSON (error at byte 10)"},
           {"array", R"([{"mode":"setup"}])", "request is not a JSON object"},
           {"string", R"("decrypt")", "request is not a JSON object"},
           {"null", "null", "request is not a JSON object"},
           {"duplicate name", R"({"id":1,"mode":"setup","mode":"setup"})", "duplicate name in request: mode"},
           {"duplicate in id", R"({"id":{"k":1,"k":2},"mode":"setup"})", "duplicate name in request: k"},
       }) {
    add({name, text_, "", message, "invalid_request"});
  }

  // Requests that do not fit the protocol.
  const auto refused = [&](std::string name, int id, std::string text_, std::string message) {
    add({std::move(name), std::move(text_), std::to_string(id), std::move(message),
         "invalid_request"});
  };
  refused("no mode", 10, R"({"id":10})", "missing mode");
  refused("mode not a string", 11, R"({"id":11,"mode":7})", "mode must be a JSON string");
  refused("unknown mode", 12, R"({"id":12,"mode":"Decrypt"})", "unknown mode: Decrypt");
  refused("unknown mode, escaped", 13, R"({"id":13,"mode":"a\nb"})", "unknown mode: a\\nb");
  refused("unknown name", 14, request(14, "setup", {{"uPub", "AA"}, {"extra", "x"}}),
          "unknown name in request: extra");
  refused("input of another mode", 15, request(15, "setup", {{"uPub", "AA"}, {"uPass", "x"}}),
          "setup does not read uPass");
  refused("credentials beside a handle", 16,
          request(16, "decrypt", {{"handle", "00"}, {"data", "AA"}, {"uSalt", "AA"}}),
          "decrypt with a handle does not read uSalt");
  refused("handle where none is read", 17,
          request(17, "encrypt", {{"mPub", a.mPub}, {"data", "x"}, {"handle", "00"}}),
          "encrypt does not read handle");
  refused("B64 form of a base64url value", 18, request(18, "setup", {{"uPubB64", "AA"}}),
          "setup does not read uPubB64");
  refused("B64 form of decrypt's ciphertext", 19,
          request(19, "decrypt", with(creds, {{"dataB64", "AA"}})), "decrypt does not read dataB64");
  refused("number for a string", 20, request(20, "checkPass", {{"uPass", 123}, {"pHash", "x"}}),
          "uPass must be a JSON string");
  refused("null for a string", 21, request(21, "checkPass", {{"uPass", "x"}, {"pHash", nullptr}}),
          "pHash must be a JSON string");
  refused("object for a string", 22, request(22, "setup", {{"uPub", {{"a", 1}}}}),
          "uPub must be a JSON string");
  refused("both forms", 23,
          request(23, "checkPass", {{"uPass", "x"}, {"uPassB64", "eA"}, {"pHash", "x"}}),
          "both uPass and uPassB64 given");
  refused("missing input", 24, request(24, "checkPass", {{"uPass", "x"}}), "missing pHash");
  refused("missing credential", 25, request(25, "decrypt", {{"data", "AA"}, {"uPass", "x"}}),
          "missing uSalt");
  refused("unknown handle", 26, request(26, "decrypt", {{"handle", "0123"}, {"data", "AA"}}),
          "unknown handle");
  refused("release of an unknown handle", 27, request(27, "release", {{"handle", "0123"}}),
          "unknown handle");
  refused("release without a handle", 28, request(28, "release", Json::object()),
          "missing handle");

  // Operations that fail: the command line's message and the library's reason.
  const auto failed = [&](std::string name, int id, const std::string& mode, const Json& members,
                          std::string message, std::string reason, bool sameAsCli = true) {
    Case c{std::move(name), request(id, mode, members), std::to_string(id), std::move(message),
           std::move(reason)};
    c.sameAsCli = sameAsCli;
    add(std::move(c));
  };
  // Padding, or standard base64's characters: the decoder's message, then a note on what is
  // meant; the command line prints the decoder's message alone.
  const auto taught = [&](std::string name, int id, const std::string& mode, const Json& members,
                          const std::string& message, const std::string& first,
                          bool sameAsCli = true) {
    Case c{std::move(name), request(id, mode, members), std::to_string(id),
           taughtMessage(message, first), "invalid_input"};
    c.sameAsCli = sameAsCli;
    if (sameAsCli) c.cliError = message;
    add(std::move(c));
  };
  taught("bad base64url: padding", 30, "setup", {{"uPub", "AB="}},
         "illegal base64 data at input byte 2", "'=' at byte 2");
  std::string standardBase64 = a.uPub;
  standardBase64[107] = '+';
  taught("standard base64 in a key", 29, "decrypt",
         with(creds, {{"uPub", standardBase64}, {"data", text.ciphertext}}),
         "illegal base64 data at input byte 107", "'+' at byte 107");
  taught("standard base64 after another bad byte", 41, "encrypt",
         {{"mPub", "*AA/"}, {"data", "x"}}, "illegal base64 data at input byte 0", "'/' at byte 3");
  failed("bad base64url, first in the command line's order", 31, "decrypt",
         with(creds, {{"uPri", "**"}, {"umPri", "="}, {"data", "AA"}}),
         "illegal base64 data at input byte 0", "invalid_input");
  taught("bad B64 form", 32, "checkPass", {{"uPassB64", "a=b"}, {"pHash", asciiHash}},
         "illegal base64 data at input byte 1", "'=' at byte 1", false);
  failed("wrong password", 33, "decrypt",
         with(creds, {{"uPass", "not the password"}, {"data", text.ciphertext}}),
         "decryption error", "wrong_password");
  failed("wrapped key of no one", 34, "decrypt",
         with(creds, {{"umPri", zeros448}, {"data", text.ciphertext}}), "decryption error",
         "mismatched_credentials");
  failed("ciphertext of no one", 35, "decrypt", with(creds, {{"data", ones384}}),
         "decryption error", "bad_ciphertext");
  failed("changePass, wrong password", 36, "changePass",
         {{"uPass", "not the password"}, {"nPass", "new"}, {"uSalt", a.uSalt}, {"uPri", a.uPri},
          {"uPub", a.uPub}},
         "incorrect password", "wrong_password");
  failed("unreadable hash", 37, "checkPass", {{"uPass", "x"}, {"pHash", "x"}},
         "bcrypt: hash too short", "invalid_input");
  failed("data too long", 38, "encrypt", {{"mPub", a.mPub}, {"data", std::string(327, 'x')}},
         "message too long for RSA key size", "invalid_input");
  // kestrove-batch checks a stored value's shape as it decodes it; the command line, whose
  // contract predates those checks, fails later, in the cryptography.
  Case tooShort{"key too short to wrap a master key", request(39, "setup", {{"uPub", "AAAA"}}),
                "39", "uPub is 3 bytes; a uPub is 448 bytes", "invalid_input"};
  tooShort.sameAsCli = true;
  tooShort.cliError = "message too long for RSA key size";
  add(std::move(tooShort));
  failed("authorise, wrong password", 40, "authorise",
         with(creds, {{"uPass", "nope"}, {"nPub", a.uPub}}), "decryption error",
         "wrong_password");

  // The bcrypt cost cap: 12 unless the program sets another, which a request may only lower;
  // the command line sets none.
  const auto [cost13Pass, cost13Hash] = costCapCase("cost13");
  const auto [cost5Pass, cost5Hash] = bcryptCase("cost_05");
  failed("cost above the default cap", 42, "checkPass",
         {{"uPass", cost13Pass}, {"pHash", cost13Hash}}, "bcrypt: cost 13 above the limit 12",
         "cost_too_high", false);
  // 2^31 rounds would hold a worker for about 34 hours: answered, it was refused before bcrypt.
  failed("cost 31 refused before any work", 43, "checkPass",
         {{"uPass", "x"}, {"pHash", "$2b$31$" + cost13Hash.substr(7)}},
         "bcrypt: cost 31 above the limit 12", "cost_too_high", false);
  failed("a request's cap is a cap", 44, "checkPass",
         {{"uPass", cost13Pass}, {"pHash", cost13Hash}, {"maxCost", 11}},
         "bcrypt: cost 13 above the limit 11", "cost_too_high", false);
  failed("a request's cap below the default", 45, "checkPass",
         {{"maxCost", 4}, {"uPass", cost5Pass}, {"pHash", cost5Hash}},
         "bcrypt: cost 5 above the limit 4", "cost_too_high", false);
  failed("an unreadable hash under a request's cap", 46, "checkPass",
         {{"uPass", "x"}, {"pHash", "x"}, {"maxCost", 12}}, "bcrypt: hash too short",
         "invalid_input", false);
  // Above the program's cap a request is refused before its hash is read, naming both caps.
  refused("a request's cap above the program's", 47,
          request(47, "checkPass", {{"uPass", cost13Pass}, {"pHash", cost13Hash}, {"maxCost", 13}}),
          "maxCost 13 above the limit 12 set by -max-cost");
  refused("a request's cap of 31", 48,
          request(48, "checkPass", {{"uPass", "x"}, {"pHash", "x"}, {"maxCost", 31}}),
          "maxCost 31 above the limit 12 set by -max-cost");
  int capId = 70;
  for (const std::string cap : {R"("13")", "3", "32", "1.5", "13.0", "1e1", "-13", "null",
                                "true", "[13]", "18446744073709551617"}) {
    refused("maxCost " + cap, capId,
            R"({"id":)" + std::to_string(capId) +
                R"(,"mode":"checkPass","uPass":"x","pHash":"x","maxCost":)" + cap + "}",
            "maxCost must be a JSON integer from 4 to 31");
    ++capId;
  }
  refused("maxCost for another mode", 90, request(90, "setup", {{"uPub", "AA"}, {"maxCost", 12}}),
          "setup does not read maxCost");
  refused("maxCost has no B64 form", 91,
          request(91, "checkPass", {{"uPass", "x"}, {"pHash", "x"}, {"maxCostB64", "MTI"}}),
          "unknown name in request: maxCostB64");
  refused("version reads nothing", 92, request(92, "version", {{"uPass", "x"}}),
          "version does not read uPass");

  // Values in the wrong place, named by their shape before any cryptography, in the order the
  // mode decodes them: the first wrong one is reported.
  int shapeId = 140;
  for (const auto& [name, mode, members, message] :
       std::vector<std::tuple<std::string, std::string, Json, std::string>>{
           {"uPub as mPub in encrypt", "encrypt", {{"mPub", a.uPub}, {"data", "x"}},
            "mPub is 448 bytes, the size of a uPub"},
           {"uSalt and uPri swapped in decrypt", "decrypt",
            with(creds, {{"uSalt", a.uPri}, {"uPri", a.uSalt}, {"data", text.ciphertext}}),
            "uSalt is 464 bytes; a uSalt is 16 bytes"},
           {"uSalt and uPri swapped in changePass", "changePass",
            {{"uPass", a.uPass}, {"nPass", "n"}, {"uSalt", a.uPri}, {"uPri", a.uSalt}, {"uPub", a.uPub}},
            "uSalt is 464 bytes; a uSalt is 16 bytes"},
           {"empty uPub in setup", "setup", {{"uPub", ""}}, "uPub is 0 bytes; a uPub is 448 bytes"},
           {"uPub and mPub swapped in decrypt", "decrypt",
            with(creds, {{"uPub", a.mPub}, {"mPub", a.uPub}, {"data", text.ciphertext}}),
            "uPub is 384 bytes, the size of an mPub"},
           {"mPub as umPri in unlock", "unlock", with(creds, {{"umPri", a.mPub}}),
            "umPri is 384 bytes, the size of an mPub"},
           {"mPub as nPub in authorise", "authorise", with(creds, {{"nPub", a.mPub}}),
            "nPub is 384 bytes, the size of an mPub"},
       }) {
    add({name, request(shapeId, mode, members), std::to_string(shapeId), message, "invalid_input"});
    ++shapeId;
  }

  // The modes of handles: rewrap and rotate always read one, and look it up before any work.
  refused("rewrap without a handle", 100, request(100, "rewrap", {{"mPub", a.mPub}, {"data", "AA"}}),
          "missing handle");
  refused("rewrap of an unknown handle", 101,
          request(101, "rewrap", {{"handle", "0123"}, {"mPub", a.mPub}, {"data", "AA"}}),
          "unknown handle");
  refused("rewrap without a ciphertext", 102,
          request(102, "rewrap", {{"handle", "0123"}, {"mPub", a.mPub}}), "missing data");
  refused("rotate of an unknown handle", 103,
          request(103, "rotate", {{"handle", "0123"}, {"uPub", a.uPub}}), "unknown handle");
  refused("rotate reads no credentials", 104,
          request(104, "rotate", {{"handle", "0123"}, {"uPub", a.uPub}, {"uPass", "x"}}),
          "rotate with a handle does not read uPass");
  refused("handles reads nothing", 105, request(105, "handles", {{"handle", "0123"}}),
          "handles does not read handle");
  // unlock's limits: JSON integers, 0 for none, a time limit at most 2^32 - 1 seconds.
  int limitId = 110;
  for (const auto& [name, highest] : std::vector<std::pair<std::string, std::string>>{
           {"maxUses", "18446744073709551615"},
           {"idleSeconds", "4294967295"},
           {"maxAgeSeconds", "4294967295"}}) {
    const std::string values[] = {"-1", "1.5", "2.0", "1e1", R"("5")", "null", "true",
                                  name == "maxUses" ? "18446744073709551616" : "4294967296"};
    for (const std::string& value : values) {
      refused("unlock " + name + " " + value, limitId,
              R"({"id":)" + std::to_string(limitId) + R"(,"mode":"unlock",")" + name + "\":" +
                  value + "}",
              name + " must be a JSON integer from 0 (no limit) to " + highest);
      ++limitId;
    }
    refused(name + " for another mode", limitId,
            request(limitId, "decrypt", {{"handle", "0123"}, {"data", "AA"}, {name, 3}}),
            "decrypt does not read " + name);
    ++limitId;
  }

  // Operations that succeed.
  const auto succeeded = [&](std::string name, int id, const std::string& mode,
                             const Json& members, std::function<void(const Json&)> check) {
    add({std::move(name), request(id, mode, members), std::to_string(id), "", "",
         std::move(check)});
  };
  const auto expectExactly = [](Json want) {
    return [want](const Json& got) { EXPECT_EQ(got.dump(), want.dump()); };
  };
  Case match = cli({"checkPass, match", request(50, "checkPass", {{"uPass", asciiPass}, {"pHash", asciiHash}}),
                    "50", "", "", expectExactly({{"id", 50}, {"match", true}})});
  match.cliSays = "true\n";
  add(match);
  Case noMatch = cli({"checkPass, no match", request(51, "checkPass", {{"uPass", "x"}, {"pHash", asciiHash}}),
                      "51", "", "", expectExactly({{"id", 51}, {"match", false}})});
  noMatch.cliSays = "false\n";
  add(noMatch);
  succeeded("checkPass, a password that is not UTF-8", 52, "checkPass",
            {{"uPassB64", b64(highPass)}, {"pHashB64", b64(highHash)}},
            expectExactly({{"id", 52}, {"match", true}}));
  succeeded("decrypt, text", 53, "decrypt", with(creds, {{"data", text.ciphertext}}),
            expectExactly({{"id", 53}, {"dataB64", b64(text.plaintext)}, {"data", text.plaintext}}));
  succeeded("decrypt, bytes that are not UTF-8: no data", 54, "decrypt",
            with(creds, {{"data", binary.ciphertext}}),
            expectExactly({{"id", 54}, {"dataB64", b64(binary.plaintext)}}));
  succeeded("decrypt, empty", 55, "decrypt", with(creds, {{"data", empty.ciphertext}}),
            expectExactly({{"id", 55}, {"dataB64", ""}, {"data", ""}}));
  Json b64Password = with(creds, {{"data", text.ciphertext}});
  b64Password.erase("uPass");
  b64Password["uPassB64"] = b64(a.uPass);
  succeeded("decrypt, password in B64 form", 56, "decrypt", b64Password,
            expectExactly({{"id", 56}, {"dataB64", b64(text.plaintext)}, {"data", text.plaintext}}));
  succeeded("encrypt", 57, "encrypt", {{"mPub", a.mPub}, {"data", "héllo"}}, [](const Json& r) {
    ASSERT_TRUE(r.contains("data")) << r.dump();
    EXPECT_EQ(unb64(r["data"].get<std::string>()).size(), 384u);
    EXPECT_EQ(r.size(), 2u);
  });
  succeeded("authorise", 58, "authorise", with(creds, {{"nPub", userBPublic()}}),
            [](const Json& r) {
              ASSERT_TRUE(r.contains("umPri")) << r.dump();
              EXPECT_EQ(unb64(r["umPri"].get<std::string>()).size(), 448u);
              EXPECT_EQ(r.size(), 2u);
            });
  succeeded("a request's cap at the program's", 60, "checkPass",
            {{"uPass", asciiPass}, {"pHash", asciiHash}, {"maxCost", 12}},
            expectExactly({{"id", 60}, {"match", true}}));
  succeeded("version", 61, "version", Json::object(), [](const Json& r) {
    ASSERT_EQ(r.size(), 4u) << r.dump();
    EXPECT_EQ(r["id"], 61);
    EXPECT_EQ(r["version"], std::string(kestrove::kVersion));
    // The libcrypto the process runs on: the copy built into the program, and OpenSSL 3's own
    // words.
    const std::string path = r.value("libcrypto", "");
    EXPECT_TRUE(path.starts_with("built into ") && path.ends_with("kestrove-batch")) << path;
    EXPECT_TRUE(r.value("libcryptoVersion", "").starts_with("OpenSSL 3.")) << r.dump();
  });
  succeeded("unlock", 59, "unlock", creds, [](const Json& r) {
    ASSERT_TRUE(r.contains("handle")) << r.dump();
    const std::string handle = r["handle"].get<std::string>();
    EXPECT_EQ(handle.size(), 32u);
    EXPECT_EQ(handle.find_first_not_of("0123456789abcdef"), std::string::npos) << handle;
  });
  return cases;
}

// The whole table through one process with two workers: every response where it belongs,
// whatever finished first.
TEST(BatchProtocol, EveryCaseInOneRunInRequestOrder) {
  const auto cases = protocolCases();
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  const BatchExit run = runBatch(input, {"-j", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto responses = lines(run.out);
  ASSERT_EQ(responses.size(), cases.size()) << run.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + ": " + responses[i]);
    const Json r = parse(responses[i]);
    ASSERT_TRUE(r.is_object());
    if (c.id.empty()) {
      EXPECT_FALSE(r.contains("id"));
    } else {
      ASSERT_TRUE(r.contains("id"));
      EXPECT_EQ(r["id"].dump(), c.id);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.size(), c.id.empty() ? 2u : 3u);
      EXPECT_EQ(r.value("error", ""), c.error);
      EXPECT_EQ(r.value("reason", ""), c.reason);
    } else {
      EXPECT_FALSE(r.contains("error"));
      c.check(r);
    }
  }
}

// Where the command line can be given the same request, it says the same.
TEST(BatchProtocol, SameMessagesAsTheCommandLine) {
  for (const Case& c : protocolCases()) {
    if (!c.sameAsCli) continue;
    SCOPED_TRACE(c.name);
    const std::string want =
        c.error.empty() ? c.cliSays : "Error: " + (c.cliError.empty() ? c.error : c.cliError) + "\n";
    EXPECT_EQ(cliOutput(Json::parse(c.line)), want);
  }
}

// Ids of every JSON type come back as the same JSON value, written compactly; numbers exactly
// as written.
TEST(BatchProtocol, IdsOfEveryTypeEchoed) {
  const std::vector<std::pair<std::string, std::string>> ids{
      {"0", "0"},
      {"-17", "-17"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.50", "1.50"},
      {"-0.0", "-0.0"},
      {"1E+2", "1E+2"},
      {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
      {"-0", "0"},
      {R"("req-1")", R"("req-1")"},
      {R"("\u00e9\/\t\"")", "\"\xc3\xa9/\\t\\\"\""},
      {R"("")", R"("")"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"( [ 1 , { "b" : [ null ] , "a" : "x" } ] )", R"([1,{"b":[null],"a":"x"}])"},
  };
  std::string input;
  for (const auto& [sent, echoed] : ids) input += R"({"mode":"none","id":)" + sent + "}\n";
  // And an id on a success, after the mode.
  input += R"({"mode":"checkPass","uPass":"x","pHash":"$2a$04$MSu1jZIakJaUW8LHT0BSAO9sKdR0MVUrbB13oATlQGBTKeaxBkS5i","id":{"n":2.0}})"
           "\n";
  const BatchExit run = runBatch(input, {"-j", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto responses = lines(run.out);
  ASSERT_EQ(responses.size(), ids.size() + 1) << run.out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(responses[i], R"({"id":)" + ids[i].second +
                                R"(,"error":"unknown mode: none","reason":"invalid_request"})")
        << "id " << ids[i].first;
  }
  EXPECT_EQ(responses.back(), R"({"id":{"n":2.0},"match":false})");
}

// A slow request first, quick ones after it: the quick ones wait their turn.
TEST(BatchProtocol, ResponsesInRequestOrderUnderSeveralWorkers) {
  const User& a = fixtureUser();
  const Sample& text = sample("text");
  std::string input;
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    const Json r = i % 10 == 0
                       ? with(a.credentials(), {{"id", i}, {"mode", "decrypt"}, {"data", text.ciphertext}})
                       : Json{{"id", i}, {"mode", "checkPass"}, {"uPass", "x"}, {"pHash", "x"}};
    input += line(r) + "\n";
  }
  const BatchExit run = runBatch(input, {"-j", "3"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto responses = lines(run.out);
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kRequests)) << run.out;
  for (int i = 0; i < kRequests; ++i) {
    const Json r = parse(responses[static_cast<std::size_t>(i)]);
    EXPECT_EQ(r["id"], i);
    EXPECT_EQ(r.contains("data"), i % 10 == 0) << responses[static_cast<std::size_t>(i)];
  }
}

// Values that are not UTF-8 travel in their B64 forms and come back intact: data encrypted
// from dataB64 decrypts to dataB64 alone; a new password given as nPassB64 opens the new seal
// and matches the new hash.
TEST(BatchProtocol, BytesThatAreNotUtf8RoundTrip) {
  const User& a = fixtureUser();
  static constexpr char kBytes[] = "\x00\xff\n\xc3";
  static constexpr char kPassword[] = "new \xff\xfe password\x00";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  const std::string password(kPassword, sizeof kPassword - 1);
  BatchProcess batch;
  const auto ask = [&batch](const Json& request) {
    batch.send(line(request) + "\n");
    return parse(batch.readLine());
  };
  const Json sealed = ask({{"mode", "encrypt"}, {"mPub", a.mPub}, {"dataB64", b64(bytes)}});
  ASSERT_TRUE(sealed.contains("data")) << sealed.dump();
  const Json changed = ask({{"mode", "changePass"}, {"uPass", a.uPass}, {"nPassB64", b64(password)},
                            {"uSalt", a.uSalt}, {"uPri", a.uPri}, {"uPub", a.uPub}});
  ASSERT_TRUE(changed.contains("uPri")) << changed.dump();
  Json credentials = a.credentials();
  credentials.erase("uPass");
  credentials["uPassB64"] = b64(password);
  credentials["uSalt"] = changed["uSalt"];
  credentials["uPri"] = changed["uPri"];
  EXPECT_EQ(ask(with(credentials, {{"mode", "decrypt"}, {"data", sealed["data"]}})).dump(),
            Json({{"dataB64", b64(bytes)}}).dump());
  EXPECT_EQ(ask({{"mode", "checkPass"}, {"uPassB64", b64(password)}, {"pHash", changed["pHash"]}}).dump(),
            R"({"match":true})");
  // The old password no longer opens the new seal.
  credentials.erase("uPassB64");
  credentials["uPass"] = a.uPass;
  EXPECT_EQ(ask(with(credentials, {{"mode", "decrypt"}, {"data", sealed["data"]}})).value("reason", ""),
            "wrong_password");
  EXPECT_EQ(batch.finish().status, 0);
}

// Unlock once, decrypt many: handles made, used, released and capped.
TEST(BatchHandles, UnlockDecryptAuthoriseRelease) {
  const User& a = fixtureUser();
  BatchProcess batch({"-j", "2"});
  ASSERT_TRUE(batch.started());
  batch.send(line(with(a.credentials(), {{"mode", "unlock"}, {"id", "u"}})) + "\n");
  const Json unlocked = parse(batch.readLine());
  ASSERT_TRUE(unlocked.contains("handle")) << unlocked.dump();
  const std::string handle = unlocked["handle"];

  // Every sample through the handle, pipelined.
  std::string input;
  for (const Sample& s : samples()) {
    input += line({{"mode", "decrypt"}, {"handle", handle}, {"data", s.ciphertext}}) + "\n";
  }
  batch.send(input);
  for (const Sample& s : samples()) {
    const Json r = parse(batch.readLine());
    SCOPED_TRACE(s.name);
    EXPECT_EQ(unb64(r.value("dataB64", "?")), s.plaintext) << r.dump();
  }
  // The handle gives errors as the credentials do.
  batch.send(line({{"mode", "decrypt"}, {"handle", handle}, {"data", "AA="}}) + "\n");
  EXPECT_EQ(parse(batch.readLine()).dump(),
            Json({{"error", taughtMessage("illegal base64 data at input byte 2", "'=' at byte 2")},
                  {"reason", "invalid_input"}})
                .dump());
  batch.send(line({{"mode", "decrypt"}, {"handle", handle},
                   {"data", b64(std::vector<std::uint8_t>(384, 1))}}) + "\n");
  EXPECT_EQ(batch.readLine(), R"({"error":"decryption error","reason":"bad_ciphertext"})");

  // authorise through the handle: the new wrapped key opens with the user's own credentials.
  batch.send(line({{"mode", "authorise"}, {"handle", handle}, {"nPub", a.uPub}}) + "\n");
  const Json wrapped = parse(batch.readLine());
  ASSERT_TRUE(wrapped.contains("umPri")) << wrapped.dump();
  EXPECT_NE(wrapped["umPri"], a.umPri);  // a new encryption
  batch.send(line(with(a.credentials(), {{"mode", "decrypt"},
                                         {"umPri", wrapped["umPri"]},
                                         {"data", sample("text").ciphertext}})) + "\n");
  EXPECT_EQ(parse(batch.readLine()).value("data", "?"), sample("text").plaintext);

  // Release comes in order with the requests around it, even with both workers busy.
  const std::string use = line({{"mode", "decrypt"}, {"handle", handle}, {"data", sample("text").ciphertext}});
  const std::string release = line({{"mode", "release"}, {"handle", handle}});
  batch.send(use + "\n" + use + "\n" + release + "\n" + use + "\n" + release + "\n");
  EXPECT_EQ(parse(batch.readLine()).value("data", "?"), sample("text").plaintext);
  EXPECT_EQ(parse(batch.readLine()).value("data", "?"), sample("text").plaintext);
  EXPECT_EQ(batch.readLine(), R"({"released":true})");
  EXPECT_EQ(batch.readLine(), R"({"error":"unknown handle","reason":"invalid_request"})");
  EXPECT_EQ(batch.readLine(), R"({"error":"unknown handle","reason":"invalid_request"})");
  const BatchExit end = batch.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
}

// Key IDs and envelopes through the protocol: the vectors' IDs, a sealed envelope opened with
// the credentials and with a handle, its context optional and checked, rewrap and re-key, the
// mix-up with plain ciphertexts named, and the names each mode reads.
TEST(BatchEnvelopes, SealOpenRewrapRekey) {
  const User& a = fixtureUser();
  BatchProcess batch;
  ASSERT_TRUE(batch.started());
  const auto ask = [&batch](const Json& request) {
    batch.send(line(request) + "\n");
    return parse(batch.readLine());
  };
  for (const auto& rec : kestrove_test::ReadFixture("key_id_kat.txt")) {
    SCOPED_TRACE(rec.label());
    const Json r = ask({{"mode", "keyId"}, {"key", rec.at("key")}});
    if (rec.has("id")) {
      EXPECT_EQ(r.value("keyId", "?"), rec.at("id")) << r.dump();
    } else {
      EXPECT_EQ(r.value("reason", "?"), "invalid_input") << r.dump();
    }
  }
  const std::string masterId = ask({{"mode", "keyId"}, {"key", a.mPub}}).value("keyId", "?");

  const Json sealed = ask({{"mode", "envelopeEncrypt"}, {"mPub", a.mPub},
                           {"data", std::string(2000, 'x')}, {"context", "row 1"}});
  ASSERT_TRUE(sealed.contains("envelope")) << sealed.dump();
  const std::string envelope = sealed["envelope"];
  EXPECT_EQ(ask({{"mode", "envelopeKeyId"}, {"envelope", envelope}}).value("keyId", "?"),
            masterId);
  EXPECT_EQ(ask(with(a.credentials(), {{"mode", "envelopeDecrypt"}, {"envelope", envelope},
                                       {"contextB64", b64("row 1")}}))
                .value("data", "?"),
            std::string(2000, 'x'));
  EXPECT_EQ(line(ask(with(a.credentials(), {{"mode", "envelopeDecrypt"},
                                            {"envelope", envelope}}))),
            R"({"error":"decryption error","reason":"bad_ciphertext"})");

  const Json unlocked = ask(with(a.credentials(), {{"mode", "unlock"}}));
  ASSERT_TRUE(unlocked.contains("handle")) << unlocked.dump();
  const std::string handle = unlocked["handle"];
  const Json moved = ask({{"mode", "envelopeRewrap"}, {"handle", handle}, {"mPub", a.mPub},
                          {"envelope", envelope}});
  ASSERT_TRUE(moved.contains("envelope")) << moved.dump();
  const Json fresh = ask({{"mode", "envelopeRekey"}, {"handle", handle}, {"mPub", a.mPub},
                          {"envelope", moved["envelope"]}, {"context", "row 1"}});
  ASSERT_TRUE(fresh.contains("envelope")) << fresh.dump();
  EXPECT_EQ(ask({{"mode", "envelopeDecrypt"}, {"handle", handle},
                 {"envelope", fresh["envelope"]}, {"context", "row 1"}})
                .value("data", "?"),
            std::string(2000, 'x'));

  // Mix-ups, both ways.
  EXPECT_EQ(line(ask({{"mode", "envelopeDecrypt"}, {"handle", handle},
                      {"envelope", sample("text").ciphertext}})),
            R"({"error":"a plain ciphertext, not an envelope: open it with decrypt",)"
            R"("reason":"invalid_input"})");
  EXPECT_EQ(line(ask({{"mode", "decrypt"}, {"handle", handle}, {"data", envelope}})),
            R"({"error":"an envelope, not a plain ciphertext: open it as an envelope",)"
            R"("reason":"invalid_input"})");
  // What each mode reads.
  EXPECT_EQ(line(ask({{"mode", "envelopeRewrap"}, {"handle", handle}, {"mPub", a.mPub},
                      {"envelope", envelope}, {"context", "row 1"}})),
            R"({"error":"envelopeRewrap with a handle does not read context",)"
            R"("reason":"invalid_request"})");
  EXPECT_EQ(line(ask({{"mode", "decrypt"}, {"handle", handle}, {"data", envelope},
                      {"context", "x"}})),
            R"({"error":"decrypt with a handle does not read context","reason":"invalid_request"})");
  EXPECT_EQ(line(ask({{"mode", "envelopeEncrypt"}, {"data", "x"}})),
            R"({"error":"missing mPub","reason":"invalid_request"})");
  const BatchExit end = batch.finish();
  EXPECT_EQ(end.status, 0);
}

// rotate makes a new master key and a handle on it; rewrap moves ciphertexts from the old key to
// the new one without the data leaving the program; the new handle decrypts them, and so does
// the user with the new wrapped key. A rotation takes a place under the cap like an unlock.
TEST(BatchHandles, RotateAndRewrap) {
  const User& a = fixtureUser();
  BatchProcess batch({"-handles", "2", "-j", "2"});
  ASSERT_TRUE(batch.started());
  const auto ask = [&batch](const Json& request) {
    batch.send(line(request) + "\n");
    return parse(batch.readLine());
  };
  const Json unlocked = ask(with(a.credentials(), {{"mode", "unlock"}}));
  ASSERT_TRUE(unlocked.contains("handle")) << unlocked.dump();
  const std::string old = unlocked["handle"];

  const Json rotated = ask({{"mode", "rotate"}, {"id", 1}, {"handle", old}, {"uPub", a.uPub}});
  ASSERT_TRUE(rotated.contains("handle")) << rotated.dump();
  EXPECT_EQ(rotated.size(), 4u) << rotated.dump();
  const std::string newMPub = rotated.value("mPub", "");
  const std::string newUmPri = rotated.value("umPri", "");
  const std::string fresh = rotated["handle"];
  EXPECT_EQ(unb64(newMPub).size(), 384u);
  EXPECT_EQ(unb64(newUmPri).size(), 448u);
  EXPECT_NE(newMPub, a.mPub);
  EXPECT_NE(fresh, old);

  // The table is full: a third handle, by rotation or unlock, is refused before any work.
  for (const Json& third : {Json{{"mode", "rotate"}, {"handle", old}, {"uPub", a.uPub}},
                            with(a.credentials(), {{"mode", "unlock"}})}) {
    const Json refused = ask(third);
    EXPECT_EQ(refused.value("reason", ""), "too_many_handles") << refused.dump();
  }

  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    const Json moved = ask({{"mode", "rewrap"}, {"handle", old}, {"mPub", newMPub}, {"data", s.ciphertext}});
    ASSERT_TRUE(moved.contains("data")) << moved.dump();
    ASSERT_EQ(moved.size(), 1u) << moved.dump();  // a ciphertext, and nothing of the plaintext
    EXPECT_EQ(unb64(moved["data"].get<std::string>()).size(), 384u);
    // The old key no longer opens it; the new handle and the user's new credentials do.
    EXPECT_EQ(ask({{"mode", "decrypt"}, {"handle", old}, {"data", moved["data"]}}).value("reason", ""),
              "bad_ciphertext");
    EXPECT_EQ(unb64(ask({{"mode", "decrypt"}, {"handle", fresh}, {"data", moved["data"]}})
                        .value("dataB64", "?")),
              s.plaintext);
    const Json mine = ask(with(a.credentials(), {{"mode", "decrypt"}, {"umPri", newUmPri},
                                                 {"mPub", newMPub}, {"data", moved["data"]}}));
    EXPECT_EQ(unb64(mine.value("dataB64", "?")), s.plaintext) << mine.dump();
    // To the new handle itself, which vouches for its key: no mPub from the request.
    const Json to = ask({{"mode", "rewrap"}, {"handle", old}, {"target", fresh}, {"data", s.ciphertext}});
    ASSERT_TRUE(to.contains("data")) << to.dump();
    EXPECT_EQ(unb64(ask({{"mode", "decrypt"}, {"handle", fresh}, {"data", to["data"]}})
                        .value("dataB64", "?")),
              s.plaintext);
  }

  // Failures: each names what is wrong, and no plaintext appears in them.
  const Sample& text = sample("text");
  const auto failure = [&](const Json& request) {
    const Json r = ask(request);
    EXPECT_EQ(r.dump().find(b64(text.plaintext)), std::string::npos) << r.dump();
    EXPECT_EQ(r.dump().find(text.plaintext), std::string::npos) << r.dump();
    return std::pair{r.value("error", ""), r.value("reason", "")};
  };
  // A ciphertext under another master key: the new handle cannot open the old ciphertext.
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", fresh}, {"mPub", a.mPub}, {"data", text.ciphertext}}),
            std::pair(std::string("decryption error"), std::string("bad_ciphertext")));
  // A malformed mPub: refused before the ciphertext is opened.
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", old}, {"mPub", "AAAA"}, {"data", text.ciphertext}})
                .second,
            "invalid_input");
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", old}, {"mPub", "AA="}, {"data", text.ciphertext}})
                .second,
            "invalid_input");
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", old}, {"mPub", a.uPub}, {"data", text.ciphertext}}),
            std::pair(std::string("mPub is 448 bytes, the size of a uPub"), std::string("invalid_input")));
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", old}, {"target", "0123"}, {"data", text.ciphertext}}),
            std::pair(std::string("unknown target handle"), std::string("invalid_request")));
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", old}, {"target", fresh}, {"mPub", newMPub},
                     {"data", text.ciphertext}}),
            std::pair(std::string("rewrap with a handle does not read mPub"),
                      std::string("invalid_request")));
  // With room in the table again, a rotation for a malformed uPub fails as setup does, and its
  // place is given back.
  EXPECT_EQ(ask({{"mode", "release"}, {"handle", fresh}}), Json({{"released", true}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failure({{"mode", "rotate"}, {"handle", old}, {"uPub", "AAAA"}}).second, "invalid_input");
  }

  // Released, the handles are gone for rewrap and rotate as for decrypt.
  EXPECT_EQ(ask({{"mode", "release"}, {"handle", old}}), Json({{"released", true}}));
  EXPECT_EQ(failure({{"mode", "rewrap"}, {"handle", old}, {"mPub", newMPub}, {"data", text.ciphertext}}),
            std::pair(std::string("unknown handle"), std::string("invalid_request")));
  EXPECT_EQ(failure({{"mode", "rotate"}, {"handle", fresh}, {"uPub", a.uPub}}),
            std::pair(std::string("unknown handle"), std::string("invalid_request")));
  EXPECT_EQ(batch.finish().status, 0);
}

// Limits on a handle's life: the program's, which a request may lower but never raise or lift,
// what the handles mode lists, and an expired handle's answers.
TEST(BatchHandles, LimitsAndListing) {
  const User& a = fixtureUser();
  BatchProcess batch({"-max-uses", "5", "-idle-seconds", "600", "-j", "1"});
  ASSERT_TRUE(batch.started());
  const auto ask = [&batch](const Json& request) {
    batch.send(line(request) + "\n");
    return parse(batch.readLine());
  };
  EXPECT_EQ(ask({{"mode", "handles"}, {"id", 0}}), Json({{"id", 0}, {"handles", Json::array()}}));
  // Above the program's limits, or none where it sets one: refused before any work, naming
  // both values, and no handle is made.
  int id = 1;
  for (const auto& [limits, message] : std::vector<std::pair<Json, std::string>>{
           {{{"maxUses", 0}}, "maxUses 0 (no limit) above the limit 5 set by -max-uses"},
           {{{"maxUses", 6}}, "maxUses 6 above the limit 5 set by -max-uses"},
           {{{"maxUses", UINT64_MAX}},
            "maxUses 18446744073709551615 above the limit 5 set by -max-uses"},
           {{{"idleSeconds", 0}}, "idleSeconds 0 (no limit) above the limit 600 set by -idle-seconds"},
           {{{"maxUses", 2}, {"idleSeconds", 601}},
            "idleSeconds 601 above the limit 600 set by -idle-seconds"},
       }) {
    SCOPED_TRACE(limits.dump());
    const Json r = ask(with(with(a.credentials(), {{"id", id}, {"mode", "unlock"}}), limits));
    EXPECT_EQ(r, Json({{"id", id}, {"error", message}, {"reason", "invalid_request"}}));
    ++id;
  }
  EXPECT_EQ(ask({{"mode", "handles"}}), Json({{"handles", Json::array()}}));
  // The program's limits; a request's lower ones replace them one by one, and 0 lifts a limit
  // the program does not set.
  const Json byDefault = ask(with(a.credentials(), {{"mode", "unlock"}}));
  const Json once = ask(with(a.credentials(), {{"mode", "unlock"}, {"maxUses", 1}, {"maxAgeSeconds", 3600}}));
  const Json lower = ask(with(a.credentials(), {{"mode", "unlock"}, {"maxUses", 5}, {"idleSeconds", 60},
                                                {"maxAgeSeconds", 0}}));
  for (const Json* r : {&byDefault, &once, &lower}) ASSERT_TRUE(r->contains("handle")) << r->dump();

  const Json listed = ask({{"mode", "handles"}});
  ASSERT_TRUE(listed.contains("handles")) << listed.dump();
  ASSERT_EQ(listed["handles"].size(), 3u) << listed.dump();
  std::map<std::string, Json> byHandle;
  for (const Json& entry : listed["handles"]) {
    EXPECT_EQ(entry.size(), 5u) << entry.dump();
    byHandle[entry.value("handle", "")] = entry;
  }
  const auto seconds = [](const Json& value, int most) {
    return value.is_number_integer() && value.get<int>() >= 0 && value.get<int>() <= most;
  };
  const Json& d = byHandle[byDefault["handle"]];
  EXPECT_EQ(d["usesLeft"], 5) << d.dump();
  EXPECT_TRUE(seconds(d["idleSecondsLeft"], 600)) << d.dump();
  EXPECT_TRUE(d["ageSecondsLeft"].is_null()) << d.dump();
  EXPECT_EQ(d["expired"], false);
  const Json& o = byHandle[once["handle"]];
  EXPECT_EQ(o["usesLeft"], 1) << o.dump();
  EXPECT_TRUE(seconds(o["idleSecondsLeft"], 600)) << o.dump();
  EXPECT_TRUE(seconds(o["ageSecondsLeft"], 3600)) << o.dump();
  const Json& l = byHandle[lower["handle"]];
  EXPECT_EQ(l["usesLeft"], 5) << l.dump();
  EXPECT_TRUE(seconds(l["idleSecondsLeft"], 60)) << l.dump();
  EXPECT_TRUE(l["ageSecondsLeft"].is_null()) << l.dump();
  // Nothing but the handles and their limits.
  for (const std::string& secret : {a.uPass, a.uPri, a.umPri}) {
    EXPECT_EQ(listed.dump().find(secret), std::string::npos);
  }

  // The one use spent, the handle answers handle_expired, for every operation on it, and is
  // listed as expired until it is released.
  const Sample& text = sample("text");
  const std::string h = once["handle"];
  EXPECT_EQ(ask({{"mode", "decrypt"}, {"handle", h}, {"data", text.ciphertext}}).value("data", "?"),
            text.plaintext);
  for (const Json& request : {Json{{"mode", "decrypt"}, {"handle", h}, {"data", text.ciphertext}},
                              Json{{"mode", "authorise"}, {"handle", h}, {"nPub", a.uPub}},
                              Json{{"mode", "rewrap"}, {"handle", h}, {"mPub", a.mPub}, {"data", text.ciphertext}},
                              Json{{"mode", "rotate"}, {"handle", h}, {"uPub", a.uPub}}}) {
    const Json r = ask(request);
    EXPECT_EQ(r.value("reason", ""), "handle_expired") << request.dump() << " " << r.dump();
    // The limit that was reached, as the library and the other languages name it.
    EXPECT_EQ(r.value("error", ""), "unlocked key expired: no uses left") << r.dump();
  }
  const Json after = ask({{"mode", "handles"}});
  for (const Json& entry : after["handles"]) {
    EXPECT_EQ(entry["expired"], entry["handle"] == h) << entry.dump();
  }
  EXPECT_EQ(ask({{"mode", "release"}, {"handle", h}}), Json({{"released", true}}));
  EXPECT_EQ(ask({{"mode", "handles"}})["handles"].size(), 2u);
  EXPECT_EQ(batch.finish().status, 0);
}

TEST(BatchHandles, CappedInNumber) {
  const User& a = fixtureUser();
  BatchProcess batch({"-handles", "1", "-j", "2"});
  const std::string good = line(with(a.credentials(), {{"mode", "unlock"}}));
  const std::string wrong = line(with(a.credentials(), {{"mode", "unlock"}, {"uPass", "wrong"}}));
  // Two failing unlocks at once with room for one: the second waits for the first to settle,
  // so it is refused for its password, never for the cap.
  batch.send(wrong + "\n" + wrong + "\n");
  EXPECT_EQ(batch.readLine(), R"({"error":"decryption error","reason":"wrong_password"})");
  EXPECT_EQ(batch.readLine(), R"({"error":"decryption error","reason":"wrong_password"})");
  batch.send(good + "\n");
  const Json first = parse(batch.readLine());
  ASSERT_TRUE(first.contains("handle")) << first.dump();
  batch.send(wrong + "\n");
  const Json refused = parse(batch.readLine());
  EXPECT_EQ(refused.value("reason", ""), "too_many_handles") << refused.dump();
  batch.send(line({{"mode", "release"}, {"handle", first["handle"]}}) + "\n" + wrong + "\n");
  EXPECT_EQ(batch.readLine(), R"({"released":true})");
  EXPECT_EQ(batch.readLine(), R"({"error":"decryption error","reason":"wrong_password"})");
  EXPECT_EQ(batch.finish().status, 0);
}

// The line reader: the limit, the rest of an over-long line skipped, an unterminated last line.
TEST(BatchLines, LimitsAndEnds) {
  const std::string padding(65536 - std::string_view(R"({"mode":"none","x":""})").size(), 'p');
  const std::string atLimit = R"({"mode":"none","x":")" + padding + R"("})";
  ASSERT_EQ(atLimit.size(), 65536u);
  const std::string overLimit = R"({"mode":"none","x":")" + padding + R"(p"})";
  const std::string next = R"({"id":2,"mode":"none"})";
  const std::string unknown = R"("error":"unknown mode: none","reason":"invalid_request"})";
  const std::string overlong = R"({"error":"line longer than 65536 bytes","reason":"invalid_request"})";
  const std::string truncated =
      R"({"error":"input ended in the middle of a line","reason":"invalid_request"})";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"nothing", "", ""},
      {"at the limit", atLimit + "\n" + next + "\n", "{" + unknown + "\n{\"id\":2," + unknown + "\n"},
      {"past the limit", overLimit + "\n" + next + "\n", overlong + "\n{\"id\":2," + unknown + "\n"},
      {"CRLF", next + "\r\n", "{\"id\":2," + unknown + "\n"},
      {"no newline at the end", next + "\n" + next, "{\"id\":2," + unknown + "\n" + truncated + "\n"},
      {"over-long and unterminated", overLimit, overlong + "\n"},
  };
  for (const auto& [name, input, want] : cases) {
    SCOPED_TRACE(name);
    const BatchExit run = runBatch(input);
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

// Memory stays bounded whatever is sent: a line of 256 MiB is skipped, not held.
TEST(BatchLines, HugeLineNotHeld) {
  BatchProcess batch;
  std::thread writer([&batch] {
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) batch.send(block);
    batch.send("\n{\"id\":1,\"mode\":\"none\"}\n");
    batch.closeInput();
  });
  batch.drain();
  writer.join();
  const BatchExit end = batch.finish();
  EXPECT_EQ(end.out, R"({"error":"line longer than 65536 bytes","reason":"invalid_request"})"
                     "\n"
                     R"({"id":1,"error":"unknown mode: none","reason":"invalid_request"})"
                     "\n");
  EXPECT_LT(end.maxRssKiB, 128 * 1024) << "peak RSS " << end.maxRssKiB << " KiB";
}

// Standard input or output failing ends the process with a message and status 1; a closed
// output is not a signal death.
TEST(BatchProcessExit, FailingStreams) {
  const std::string request = R"({"mode":"none"})" "\n";
  {
    BatchProcess batch({}, kestrove::testing::Output::Closed);
    batch.send(request);
    const BatchExit end = batch.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "kestrove-batch: cannot write standard output: Bad file descriptor\n");
  }
  {
    BatchProcess batch({}, kestrove::testing::Output::BrokenPipe);
    batch.send(request);
    // The process stops reading once its output is gone, with more input waiting.
    const BatchExit end = batch.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "kestrove-batch: cannot write standard output: Broken pipe\n");
  }
  {
    BatchProcess batch({}, kestrove::testing::Output::Piped, true);
    const BatchExit end = batch.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "kestrove-batch: cannot read standard input: Bad file descriptor\n");
  }
}

TEST(BatchProcessExit, Options) {
  struct OptionCase {
    std::vector<std::string> args;
    std::string diagnostic;  // first line of standard error; "" when it starts with the usage
  };
  const std::vector<OptionCase> cases{
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-j", "0"}, "invalid value \"0\" for flag -j: a whole number from 1 to 256"},
      {{"-j=x"}, "invalid value \"x\" for flag -j: a whole number from 1 to 256"},
      {{"-handles", "5000"}, "invalid value \"5000\" for flag -handles: a whole number from 1 to 4096"},
      {{"-idle-seconds", "4294967296"},
       "invalid value \"4294967296\" for flag -idle-seconds: a whole number from 0 to 4294967295"},
      {{"-max-age-seconds=-1"},
       "invalid value \"-1\" for flag -max-age-seconds: a whole number from 0 to 4294967295"},
      {{"-max-uses", "1.5"},
       "invalid value \"1.5\" for flag -max-uses: a whole number from 0 to 18446744073709551615"},
      {{"-max-uses"}, "flag needs an argument: -max-uses"},
      {{"-j"}, "flag needs an argument: -j"},
      {{"-uPass", "secret"}, "flag provided but not defined: -uPass"},
      {{"secret"}, "kestrove-batch takes no arguments"},
      {{"-max-cost", "3"}, "invalid value \"3\" for flag -max-cost: a whole number from 4 to 31"},
      {{"--max-cost=32"}, "invalid value \"32\" for flag -max-cost: a whole number from 4 to 31"},
      {{"-version=true"}, "flag -version takes no value"},
      // An option error ends the run even after -version.
      {{"-version", "-j", "0"}, "invalid value \"0\" for flag -j: a whole number from 1 to 256"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    BatchProcess batch(c.args);
    const BatchExit end = batch.finish();
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.out, "");
    const std::string usage = std::string("Usage of ") + KESTROVE_BATCH_BINARY + ":\n";
    EXPECT_EQ(end.err.substr(0, end.err.find('\n') + 1),
              c.diagnostic.empty() ? usage : c.diagnostic + "\n");
    EXPECT_NE(end.err.find(usage + "  -handles int\n"), std::string::npos) << end.err;
  }
  // Good options run.
  const BatchExit run =
      runBatch(R"({"mode":"none"})" "\n", {"-j=1", "--handles", "3", "-max-cost", "31",
                                             "-max-uses", "0", "--idle-seconds=4294967295",
                                             "-max-age-seconds", "60"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lines(run.out).size(), 1u);
  // -version prints the project's version and reads nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-version"}, {"-j", "2", "--version"}}) {
    SCOPED_TRACE(args[0]);
    BatchProcess batch(args);
    const BatchExit end = batch.finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "kestrove-batch " + std::string(kestrove::kVersion) + "\n");
    EXPECT_EQ(end.err, "");
  }
}

// -max-cost is the cap; a request's maxCost may lower it, and is refused above it, before its
// hash is looked at (a cost-31 hash would hold a worker for a day and a half).
TEST(BatchCostCap, TheProgramsCapAndARequestsOwn) {
  const auto [cost13Pass, cost13Hash] = costCapCase("cost13");
  const auto [cost14Pass, cost14Hash] = costCapCase("cost14");
  BatchProcess batch({"-max-cost", "13"});
  const Json check{{"mode", "checkPass"}, {"uPass", cost13Pass}, {"pHash", cost13Hash}};
  const Json check14{{"mode", "checkPass"}, {"uPass", cost14Pass}, {"pHash", cost14Hash}};
  batch.send(line(check) + "\n" + line(with(check, {{"maxCost", 12}})) + "\n" +
             line(with(check, {{"maxCost", 13}})) + "\n" + line(check14) + "\n" +
             line(with(check14, {{"maxCost", 14}})) + "\n" +
             line(with(check14, {{"id", 7}, {"maxCost", 31}})) + "\n");
  EXPECT_EQ(batch.readLine(), R"({"match":true})");
  EXPECT_EQ(batch.readLine(),
            R"({"error":"bcrypt: cost 13 above the limit 12","reason":"cost_too_high"})");
  EXPECT_EQ(batch.readLine(), R"({"match":true})");
  EXPECT_EQ(batch.readLine(),
            R"({"error":"bcrypt: cost 14 above the limit 13","reason":"cost_too_high"})");
  EXPECT_EQ(batch.readLine(),
            R"({"error":"maxCost 14 above the limit 13 set by -max-cost","reason":"invalid_request"})");
  EXPECT_EQ(batch.readLine(),
            R"({"id":7,"error":"maxCost 31 above the limit 13 set by -max-cost","reason":"invalid_request"})");
  EXPECT_EQ(batch.finish().status, 0);
}

// strace, when it is installed and may trace here (a container may forbid ptrace).
std::string usableStrace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (::access(path, X_OK) != 0) continue;
    const auto probe =
        kestrove::testing::runProgram(path, {"-f", "-qq", "-o", "/dev/null", "/bin/true"});
    return probe.status == 0 ? path : std::string();
  }
  return {};
}

// The paths of every open a trace shows, whether it succeeded or not.
std::vector<std::string> openedPaths(const std::string& traceFile) {
  std::ifstream in(traceFile);
  std::vector<std::string> paths;
  for (std::string l; std::getline(in, l);) {
    for (const char* call : {" open(", " openat(", " openat2(", " creat("}) {
      const std::size_t at = l.find(call);
      if (at == std::string::npos) continue;
      const std::size_t start = l.find('"', at);
      const std::size_t end = start == std::string::npos ? start : l.find('"', start + 1);
      if (end != std::string::npos) paths.push_back(l.substr(start + 1, end - start - 1));
      break;
    }
  }
  return paths;
}

// The host's libcrypto configuration is never read. The one given here, read, would include a
// second file, fail to load a provider module that does not exist (with its diagnostics on, a
// failure of libcrypto's initialisation) and ask every fetch for FIPS: every mode answers as it
// does without it, and, where strace can show it, none of those files is ever opened.
TEST(BatchHost, OpenSslConfigurationIsNeverRead) {
  const std::string dir = ::testing::TempDir();
  const std::string included = dir + "kestrove_batch_included.cnf";
  const std::string config = dir + "kestrove_batch_openssl.cnf";
  const std::string module = "/nonexistent/kestrove-test-provider.so";
  std::ofstream(included) << "# read only by a process that reads the configuration\n";
  std::ofstream(config) << "config_diagnostics = 1\nopenssl_conf = hostile\n.include " << included
                        << "\n[hostile]\nproviders = providers\nalg_section = algorithms\n"
                           "[providers]\nmissing = missing\n[missing]\nmodule = "
                        << module << "\nactivate = 1\n[algorithms]\ndefault_properties = fips=yes\n";
  kestrove::testing::Launch hostile{{"OPENSSL_CONF=" + config, "OPENSSL_MODULES=/nonexistent"}, {}};
  const std::string strace = usableStrace();
  const std::string traceFile = dir + "kestrove_batch_trace_" + std::to_string(::getpid());
  if (!strace.empty()) {
    hostile.wrapper = {strace, "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o",
                       traceFile};
#ifdef KESTROVE_SANITIZED
    // The leak checker cannot run under a tracer, and says so on standard error.
    hostile.env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  }

  // Every mode; the slow ones that answer differently at every run (new keys) only where
  // `everything` is set, and those are compared by the names they answer.
  const User& a = fixtureUser();
  const auto [asciiPass, asciiHash] = bcryptCase("ascii");
  struct Run {
    std::vector<std::string> responses;
    BatchExit end;
  };
  const auto session = [&](const kestrove::testing::Launch& launch, bool everything) {
    BatchProcess batch({"-j", "2"}, kestrove::testing::Output::Piped, false, launch);
    Run run;
    const auto ask = [&](const Json& request) {
      batch.send(line(request) + "\n");
      run.responses.push_back(batch.readLine());
      return parse(run.responses.back());
    };
    ask({{"mode", "checkPass"}, {"uPass", asciiPass}, {"pHash", asciiHash}});
    ask(with(a.credentials(), {{"mode", "decrypt"}, {"data", sample("text").ciphertext}}));
    ask({{"mode", "setup"}, {"uPub", "AB="}});
    ask({{"mode", "version"}});
    const Json unlocked = ask(with(a.credentials(), {{"mode", "unlock"}}));
    ask({{"mode", "decrypt"}, {"handle", unlocked.value("handle", "")},
         {"data", sample("binary_nul_newline").ciphertext}});
    ask({{"mode", "release"}, {"handle", unlocked.value("handle", "")}});
    if (everything) {
      ask({{"mode", "encrypt"}, {"mPub", a.mPub}, {"data", "x"}});
      ask(with(a.credentials(), {{"mode", "authorise"}, {"nPub", userBPublic()}}));
      ask({{"mode", "changePass"}, {"uPass", a.uPass}, {"nPass", "n"}, {"uSalt", a.uSalt},
           {"uPri", a.uPri}, {"uPub", a.uPub}});
      ask({{"mode", "newUser"}, {"uPass", "p"}});
      ask({{"mode", "setup"}, {"uPub", a.uPub}});
    }
    run.end = batch.finish();
    return run;
  };
  const Run clean = session({}, false);
  const Run steered = session(hostile, true);
  std::vector<std::string> opened;
  if (!strace.empty()) {
    opened = openedPaths(traceFile);
    std::remove(traceFile.c_str());
  }

  for (const Run* run : {&clean, &steered}) {
    EXPECT_EQ(run->end.status, 0);
    EXPECT_EQ(run->end.err, "");
  }
  ASSERT_EQ(clean.responses.size(), 7u);
  ASSERT_EQ(steered.responses.size(), 12u);
  const std::size_t unlock = 4;
  for (std::size_t i = 0; i < clean.responses.size(); ++i) {
    if (i == unlock) continue;
    EXPECT_EQ(steered.responses[i], clean.responses[i]);
  }
  EXPECT_EQ(parse(clean.responses[0]).dump(), R"({"match":true})");
  EXPECT_EQ(parse(clean.responses[5]).value("dataB64", "?"), b64(sample("binary_nul_newline").plaintext));
  const std::vector<std::vector<std::string>> names{
      {"handle"}, {"data"}, {"umPri"}, {"uSalt", "uPri", "pHash"}, {"uPri", "uPub", "uSalt", "pHash"},
      {"umPri", "mPub"}};
  const std::vector<std::size_t> at{unlock, 7, 8, 9, 10, 11};
  for (std::size_t k = 0; k < at.size(); ++k) {
    const Json r = parse(steered.responses[at[k]]);
    std::vector<std::string> got;
    for (const auto& [key, value] : r.items()) got.push_back(key);
    EXPECT_EQ(got, names[k]) << steered.responses[at[k]];
  }

  if (strace.empty()) {
#ifdef KESTROVE_REQUIRE_TEST_TOOLS
    GTEST_FAIL() << "strace is not installed or may not trace here";
#else
    GTEST_SKIP() << "strace is not installed or may not trace here: the files opened are not seen";
#endif
  }
  // The loader's own opens are the floor: a trace without them saw nothing.
  EXPECT_GT(std::ranges::count(opened, std::string("/etc/ld.so.cache")), 0);
  for (const std::string& path : opened) {
    EXPECT_NE(path, config);
    EXPECT_NE(path, included);
    EXPECT_FALSE(path.starts_with("/nonexistent")) << path;
  }
}

// The process holds keys for as long as it runs: no core file, and (seen only by another
// user) its memory closed to processes of its own user.
TEST(BatchProcessExit, NoCoreFileNotDumpable) {
  BatchProcess batch;
  batch.send(R"({"mode":"none"})" "\n");
  ASSERT_FALSE(batch.readLine().empty());  // running, past its start
  std::ifstream limits("/proc/" + std::to_string(batch.pid()) + "/limits");
  std::string text((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Max core file size        0                    0"), std::string::npos)
      << text;
  // A process that is not dumpable has its /proc files owned by root; as root, that shows
  // nothing.
  if (::getuid() != 0) {
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(batch.pid()) + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_EQ(batch.finish().status, 0);
}

// Keys made once for this binary: user A by the command line, the master key and user B by
// kestrove-batch; each then uses what the other made.
struct Made {
  User a, b;  // b.umPri stays empty: each test wraps its own
  std::string aHash, bHash;
};
const Made& made() {
  static const Made m = [] {
    Made out;
    out.a.uPass = "alice p\xc3\xa4ssword";
    out.b.uPass = "bob \x01 secret";
    const auto cliA = lines(kestrove::testing::runKestrove({"-mode", "newUser", "-uPass", out.a.uPass}).out);
    if (cliA.size() != 4) throw std::runtime_error("kestrove newUser failed");
    out.a.uPri = cliA[0];
    out.a.uPub = cliA[1];
    out.a.uSalt = cliA[2];
    out.aHash = cliA[3];
    BatchProcess batch;
    batch.send(line({{"mode", "setup"}, {"uPub", out.a.uPub}}) + "\n" +
               line({{"mode", "newUser"}, {"uPass", out.b.uPass}}) + "\n");
    const Json master = Json::parse(batch.readLine());
    const Json b = Json::parse(batch.readLine());
    if (!master.contains("mPub") || !b.contains("uPri")) {
      throw std::runtime_error("kestrove-batch setup or newUser failed");
    }
    // The outputs under the command line's names, in its order.
    if (master.dump().find(R"({"umPri":")") != 0 || b.dump().find(R"({"uPri":")") != 0) {
      throw std::runtime_error("outputs out of order: " + master.dump() + b.dump());
    }
    out.a.umPri = master["umPri"].get<std::string>();
    out.a.mPub = master["mPub"].get<std::string>();
    out.b = User{out.b.uPass, b["uSalt"].get<std::string>(), b["uPri"].get<std::string>(),
                 b["uPub"].get<std::string>(), "", out.a.mPub};
    out.bHash = b["pHash"].get<std::string>();
    return out;
  }();
  return m;
}

TEST(BatchAndCommandLine, EachAcceptsTheOthersValues) {
  const Made& m = made();
  const User& a = m.a;
  BatchProcess batch({"-j", "2"});
  const auto ask = [&batch](const Json& request) {
    batch.send(line(request) + "\n");
    return parse(batch.readLine());
  };
  const auto cli = [](const std::vector<std::string>& args) {
    return kestrove::testing::runKestrove(args).out;
  };
  const auto concat = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string x = "made by one, read by the other";
  const std::string y = "and the other way round";

  // Hashes.
  EXPECT_EQ(ask({{"mode", "checkPass"}, {"uPass", a.uPass}, {"pHash", m.aHash}}).dump(),
            R"({"match":true})");
  EXPECT_EQ(cli({"-mode", "checkPass", "-uPass", m.b.uPass, "-pHash", m.bHash}), "true\n");

  // kestrove-batch encrypts, the command line decrypts; and the reverse, with the credentials
  // and through a handle.
  const Json ct1 = ask({{"mode", "encrypt"}, {"mPub", a.mPub}, {"data", x}});
  ASSERT_TRUE(ct1.contains("data")) << ct1.dump();
  EXPECT_EQ(cli(concat({"-mode", "decrypt", "-data", ct1["data"].get<std::string>()}, a.cliCredentials())), x + "\n");
  std::string ct2 = cli({"-mode", "encrypt", "-mPub", a.mPub, "-data", y});
  ASSERT_FALSE(ct2.empty());
  ct2.pop_back();
  EXPECT_EQ(ask(with(a.credentials(), {{"mode", "decrypt"}, {"data", ct2}})).value("data", "?"), y);
  const Json unlocked = ask(with(a.credentials(), {{"mode", "unlock"}}));
  ASSERT_TRUE(unlocked.contains("handle")) << unlocked.dump();
  EXPECT_EQ(ask({{"mode", "decrypt"}, {"handle", unlocked["handle"]}, {"data", ct2}}).value("data", "?"), y);

  // authorise: the command line wraps the master key for the user kestrove-batch made, who
  // decrypts with kestrove-batch; and the reverse.
  User b = m.b;
  b.umPri = cli(concat({"-mode", "authorise", "-nPub", b.uPub}, a.cliCredentials()));
  ASSERT_FALSE(b.umPri.empty());
  b.umPri.pop_back();
  EXPECT_EQ(ask(with(b.credentials(), {{"mode", "decrypt"}, {"data", ct1["data"]}})).value("data", "?"), x);
  const Json wrapped = ask(with(a.credentials(), {{"mode", "authorise"}, {"nPub", b.uPub}}));
  ASSERT_TRUE(wrapped.contains("umPri")) << wrapped.dump();
  b.umPri = wrapped["umPri"].get<std::string>();
  EXPECT_EQ(cli(concat({"-mode", "decrypt", "-data", ct2}, b.cliCredentials())), y + "\n");

  // changePass: kestrove-batch changes A's password, the command line uses the result; the
  // command line changes B's, kestrove-batch uses it.
  const Json changed = ask({{"mode", "changePass"}, {"uPass", a.uPass}, {"nPass", "alice 2"},
                            {"uSalt", a.uSalt}, {"uPri", a.uPri}, {"uPub", a.uPub}});
  ASSERT_TRUE(changed.contains("pHash")) << changed.dump();
  EXPECT_EQ(changed.dump().find(R"({"uSalt":")"), 0u) << "the salt first, as the command line";
  EXPECT_EQ(cli({"-mode", "checkPass", "-uPass", "alice 2", "-pHash", changed["pHash"].get<std::string>()}), "true\n");
  User a2 = a;
  a2.uPass = "alice 2";
  a2.uSalt = changed["uSalt"].get<std::string>();
  a2.uPri = changed["uPri"].get<std::string>();
  EXPECT_EQ(cli(concat({"-mode", "decrypt", "-data", ct1["data"].get<std::string>()}, a2.cliCredentials())), x + "\n");
  const auto cliChanged = lines(cli({"-mode", "changePass", "-uPass", b.uPass, "-nPass", "bob 2",
                                     "-uSalt", b.uSalt, "-uPri", b.uPri, "-uPub", b.uPub}));
  ASSERT_EQ(cliChanged.size(), 3u);
  User b2 = b;
  b2.uPass = "bob 2";
  b2.uSalt = cliChanged[0];
  b2.uPri = cliChanged[1];
  EXPECT_EQ(ask(with(b2.credentials(), {{"mode", "decrypt"}, {"data", ct2}})).value("data", "?"), y);
  EXPECT_EQ(ask({{"mode", "checkPass"}, {"uPass", "bob 2"}, {"pHash", cliChanged[2]}}).dump(),
            R"({"match":true})");
  EXPECT_EQ(batch.finish().status, 0);
}

}  // namespace

// The readers of what clients send (decode.h), in one place: each takes text as it came and
// gives the value or a refusal.
#include "sandbox/core/decode.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "crypto/crypto.h"
#include "sandbox/core/world.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "wire/url.h"

namespace sandbox {
namespace {

using google::protobuf::util::TimeUtil;

// Standard base64 (with padding or without), which SSH keys are written in.
std::optional<std::string> Unbase64(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  // The decoder takes the URL alphabet, so '+' and '/' are translated to it. A '-' or '_' already
  // in the text must be refused first, or it would pass as standard base64.
  for (char& ch : s) {
    if (ch == '-' || ch == '_') return std::nullopt;
    ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  }
  return crypto::Base64URLDecode(s);
}

}  // namespace

google::protobuf::Duration Interval(const std::string& schedule) {
  // The words stand for fixed lengths, not calendar steps: monthly is 30 days, 2592000 s, whatever
  // the month.
  const std::pair<const char*, int64_t> words[] = {
      {"hourly", 3600}, {"daily", 86400}, {"weekly", 7 * 86400}, {"monthly", 30 * 86400}};
  for (const auto& [word, seconds] : words) {
    if (schedule == word) return TimeUtil::SecondsToDuration(seconds);
  }
  if (schedule.rfind("@every ", 0) == 0) {
    try {
      const auto d = text::ParseDuration(schedule.substr(7));
      // The cast drops fractions, so 59.9 s counts as 59 and is refused. A duration that is too
      // short or does not parse leaves this block and meets the same refusal as an unknown word.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      if (seconds >= 60) return TimeUtil::SecondsToDuration(seconds);
    } catch (const orbelin::Error&) {
    }
  }
  Refuse(grpc::StatusCode::INVALID_ARGUMENT,
         fmt::format("schedule {}: use hourly, daily, weekly, monthly or @every <duration> of at "
                     "least 1m",
                     text::Quote(schedule)));
}

std::string ParsePublicKey(const std::string& line) {
  // Refuse does not return, so the code after each call of bad may rely on the condition it
  // checked.
  const auto bad = [](const std::string& why) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT, "the public key does not parse: " + why);
  };
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) bad("expected \"<type> <base64 key> [comment]\"");
  const std::string type = line.substr(0, sp);
  static const char* const kTypes[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                       "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
    bad("unknown key type " + type);
  }
  std::string b64 = line.substr(sp + 1);
  // Cuts off the comment and a line ending; without either, find_first_of gives npos and the whole
  // rest is kept. A second space after the type leaves an empty key, which is refused further
  // down.
  b64 = b64.substr(0, b64.find_first_of(" \r\n"));
  const auto blob = Unbase64(b64);
  if (!blob) bad("the key data is not base64");
  // The blob is a sequence of SSH strings: the type, then the key's parts, nothing after.
  std::vector<std::string> parts;
  // Each part is a 4-byte big-endian length and that many bytes. An ssh-ed25519 blob is 4 + 11 + 4
  // + 32 = 51 bytes: at goes from 0 to 15 to 51 and the loop ends with two parts.
  for (size_t at = 0; at < blob->size();) {
    uint32_t len = 0;
    if (blob->size() - at < 4) bad("the key data is cut short");
    std::memcpy(&len, blob->data() + at, 4);
    len = ntohl(len);
    // The check above ensures that at least 4 bytes remain, so this subtraction cannot wrap.
    // Adding len to at instead could overflow where size_t has 32 bits.
    if (blob->size() - at - 4 < len) bad("the key data is cut short");
    parts.push_back(blob->substr(at + 4, len));
    at += 4 + len;
  }
  // The type inside the blob must match the one on the line. An RSA key holds the type, exponent
  // and modulus, the modulus at least 128 bytes long; an ECDSA key names its curve second,
  // "nistp256" being what follows the 11 characters of "ecdsa-sha2-".
  const bool ok = !parts.empty() && parts[0] == type &&
                  (type == "ssh-ed25519" ? parts.size() == 2 && parts[1].size() == 32
                   : type == "ssh-rsa"   ? parts.size() == 3 && parts[2].size() >= 128
                                         : parts.size() == 3 && type.substr(11) == parts[1]);
  if (!ok) bad("the key data is not a " + type + " key");
  return *blob;
}

// A scan by lines and indentation, not a YAML parser. *error is written only on failure, so the
// caller must pass it in empty; the services found are returned either way.
std::vector<ComposeService> ParseCompose(const std::string& compose, std::string* error) {
  std::vector<ComposeService> out;
  std::istringstream in(compose);
  std::string line;
  bool in_services = false, saw_services = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const std::string text = line.substr(indent);
    if (indent == 0) {
      // Any other line without indentation ends the section, so entries under "volumes:" are not
      // taken for services.
      in_services = text == "services:";
      saw_services = saw_services || in_services;
      continue;
    }
    if (!in_services) continue;
    // Exactly two spaces mark a service's name; deeper keys such as "ports:" are passed over. The
    // image starts empty, which is how the check at the end finds a service without one.
    if (indent == 2 && text.size() > 1 && text.back() == ':') {
      out.push_back({text.substr(0, text.size() - 1), ""});
    } else if (text.rfind("image:", 0) == 0 && !out.empty()) {
      // An image line at any depth belongs to the service named last, and a later one replaces an
      // earlier. With nothing after "image:", find_first_not_of gives npos and erase empties the
      // string.
      std::string image = text.substr(6);
      image.erase(0, image.find_first_not_of(' '));
      out.back().image = image;
    }
  }
  if (!saw_services) {
    *error = "compose: there is no services: section";
  } else if (out.empty()) {
    *error = "compose: services: names no service";
  } else {
    for (const auto& s : out) {
      if (s.image.empty()) {
        *error = fmt::format("compose: service {} has no image", s.name);
        break;
      }
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> DecodeBasicCredentials(std::string b64) {
  // Both base64 alphabets are accepted here, unlike in Unbase64.
  for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  const auto raw = crypto::Base64URLDecode(b64);
  const size_t colon = raw ? raw->find(':') : std::string::npos;
  if (colon == std::string::npos) return std::nullopt;
  // The split at the first colon comes before unescaping, so an escaped colon stays in its half:
  // "a%3Ab:c" gives the id "a:b" and the secret "c". Unescaping first would split it after "a".
  const auto id = wire::QueryUnescape(raw->substr(0, colon));
  const auto secret = wire::QueryUnescape(raw->substr(colon + 1));
  if (!id || !secret) return std::nullopt;
  return std::pair{*id, *secret};
}

std::optional<std::string> BearerToken(const std::string& authorization) {
  // The scheme's name is case-insensitive (RFC 7235).
  if (text::ToLower(authorization.substr(0, 7)) != "bearer ") return std::nullopt;
  // "Bearer " with nothing after it gives an empty token, not none.
  return authorization.substr(7);
}

}  // namespace sandbox

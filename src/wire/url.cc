/*
 * Escapes and unescapes text for URLs and forms, and decides whether an address means this
 * machine. The query and path escapers differ in what they leave alone, so they can't be swapped.
 * The loopback check first strips an address down to its host, then tries it as IPv4, as IPv6 and
 * last as a name.
 */
#include "wire/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace wire {

std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below indexes the hex
  // table: byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: in "a%4" the escape starts at 1, and 1 + 2 reaches the size 3, so
      // it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      // Setting bit 0x20 folds upper case to lower, so "F" and "f" both give 15.
      const auto hexval = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
               : (c | 0x20) >= 'a' && (c | 0x20) <= 'f'    ? (c | 0x20) - 'a' + 10
                                                           : -1;
      };
      const int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A space becomes "%20" here and "+" stays itself, unlike in QueryEscape.
std::string PathEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    // A name with an empty list of values writes nothing.
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

bool LoopbackAddress(const std::string& address) {
  std::string host = address;
  if (const size_t scheme = host.find("://"); scheme != std::string::npos)
    host.erase(0, scheme + 3);
  // The path goes before the user part is looked for, so an "@" in the path isn't taken for the
  // one that ends it.
  if (const size_t path = host.find_first_of("/?#"); path != std::string::npos) host.resize(path);
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means host:port. More mean a bare IPv6 address such as "::1", which must
    // stay whole.
    host.resize(host.find(':'));
  }
  // By address, never by prefix: 127.attacker.example is a name like any other.
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;  // 127.0.0.0/8, and 0.0.0.0: this host
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  std::string name;
  for (char c : host) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A fully qualified name may end in a dot: "LOCALHOST." still matches.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost";
}

}  // namespace wire

// URL and form encoding, as Go's net/url does it: what the client writes and the sandbox reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wire {

// application/x-www-form-urlencoded escaping of one name or value (a space becomes "+").
std::string QueryEscape(const std::string& s);

// Reverses QueryEscape; none when a "%" escape is malformed.
std::optional<std::string> QueryUnescape(const std::string& s);

// Escaping of one URL path segment: "/", ";", ",", "?" and everything outside the unreserved
// set and "$&+:=@" become %XX.
std::string PathEscape(const std::string& s);

// Form fields: name to values; std::map keeps the names in byte order.
using Form = std::map<std::string, std::vector<std::string>>;
// Form encoding: names in byte order, several values of a name in their order.
std::string EncodeForm(const Form& form);

// Whether an address (a URL or host:port) names this machine: localhost, 127.0.0.0/8 or ::1.
bool LoopbackAddress(const std::string& address);

}  // namespace wire

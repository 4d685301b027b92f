/*
 * Turns a call's path template into a request path or a matching expression, both by copying the
 * text up to each "{}" and then filling that hole, so the two agree on where ids go.
 */
#include "wire/rest_calls.h"

#include <stdexcept>
#include <string_view>

#include "wire/url.h"

namespace wire {

std::string Path(const RESTCall& call, std::initializer_list<std::string> ids) {
  std::string out;
  auto id = ids.begin();
  for (std::string_view rest = call.path;;) {
    const size_t hole = rest.find("{}");
    // With no hole left, npos makes substr yield the whole tail, so the exit test must come after
    // this append.
    out.append(rest.substr(0, hole));
    if (hole == std::string_view::npos) break;
    if (id == ids.end()) throw std::invalid_argument(std::string("too few ids for ") + call.path);
    // An id "a/b" goes in as "a%2Fb", so it can't add a segment to the path.
    out += PathEscape(*id++);
    rest.remove_prefix(hole + 2);
  }
  if (id != ids.end()) throw std::invalid_argument(std::string("too many ids for ") + call.path);
  return out;
}

std::string Pattern(const RESTCall& call) {
  std::string out;
  for (std::string_view rest = call.path;;) {
    const size_t hole = rest.find("{}");
    for (char c : rest.substr(0, hole)) {
      if (std::string_view(".^$|()[]*+?\\{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    if (hole == std::string_view::npos) break;
    out += "([^/]+)";
    rest.remove_prefix(hole + 2);
  }
  return out;
}

}  // namespace wire

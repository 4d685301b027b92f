/*
 * Makes and checks page tokens that carry a row's place in readable hex, followed by a keyed hash
 * of the list and that place. PageToken writes one and OpenPage recomputes the hash to accept it,
 * so issued tokens need no storing.
 */
#include "sandbox/core/pages.h"

#include <fmt/format.h>

#include <algorithm>

#include "sandbox/core/identity.h"
#include "sandbox/core/world.h"

namespace sandbox {

namespace {

constexpr const char* kPurpose = "page-token";

// A page token's proof that this sandbox made it for this list (kind and app) at this place,
// cut to 22 characters.
std::string PageMAC(Store& store, const std::string& kind, const std::string& app, int64_t after) {
  // The line feeds keep kind "a" with app "bc" distinct from "ab" with "c".
  return KeyedHash(store, kPurpose, fmt::format("{}\n{}\n{}", kind, app, after)).substr(0, 22);
}

}  // namespace

void PreparePageTokens(Store& store) { KeyedHash(store, kPurpose, ""); }

std::string PageToken(Store& store, const std::string& kind, const std::string& app,
                      int64_t after) {
  // Place 255 becomes 00000000000000ff, then the 22 characters.
  return fmt::format("{:016x}{}", after, PageMAC(store, kind, app, after));
}

PageStart OpenPage(Store& store, int default_size, const std::string& kind, const std::string& app,
                   const orbelin::v1::PageRequest& page) {
  PageStart start;
  if (page.page_size() < 0) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("page_size {} is negative", page.page_size()));
  }
  start.size = page.page_size() == 0 ? default_size : std::min(page.page_size(), kMaxPageSize);
  const std::string& token = page.page_token();
  if (token.empty()) return start;
  // Sixteen hex digits fit 64 bits, so stoull cannot throw; npos also passes the >= 16 test.
  const bool hex = token.size() == 16 + 22 && token.find_first_not_of("0123456789abcdef") >= 16;
  if (hex) start.after = static_cast<int64_t>(std::stoull(token.substr(0, 16), nullptr, 16));
  // Digits from 8000000000000000 up turn negative in the cast and are refused here.
  if (!hex || start.after <= 0 || token.substr(16) != PageMAC(store, kind, app, start.after)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           "page_token is not a token of this list (it comes from another list, or was changed)");
  }
  return start;
}

}  // namespace sandbox

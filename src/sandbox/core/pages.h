// Where a list's page starts and the token of the next: opaque to clients, and checked to be
// one this sandbox made for the same list.
#pragma once

#include <cstdint>
#include <string>

#include "orbelin/v1/common.pb.h"
#include "sandbox/core/store.h"

namespace sandbox {

// Where a page starts (after the row of list order `after`, 0: at the start) and how many
// items it holds.
struct PageStart {
  int64_t after = 0;
  int size = 0;
};
// From the request's page: a size of 0 is default_size, larger than kMaxPageSize is cut to it,
// negative is refused; a token must be one this sandbox made for the same list (kind and app),
// else InvalidArgument.
PageStart OpenPage(Store& store, int default_size, const std::string& kind, const std::string& app,
                   const orbelin::v1::PageRequest& page);
// Makes the key page tokens are signed with, so that the first list page (a read, which may
// not write) finds it. At start, once the store is open.
void PreparePageTokens(Store& store);
// The opaque token of the page that follows row `after` of a list.
std::string PageToken(Store& store, const std::string& kind, const std::string& app, int64_t after);

}  // namespace sandbox

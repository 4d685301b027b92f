// The HTTP side's one route table: every path a route serves may be named by --fail and no
// other, and the token is checked before the body under the API's prefixes only.
#include "sandbox/http/routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "sandbox/server.h"

namespace {

// A path the pattern matches: each group replaced by a word it takes.
std::string SamplePath(const std::string& pattern) {
  std::string path = std::regex_replace(pattern, std::regex(R"(\([^()]*\))"), "x1");
  return std::regex_replace(path, std::regex(R"(\\\.)"), ".");
}

bool FailAccepts(const std::string& path) {
  sandbox::Faults faults;
  try {
    sandbox::AddFault(faults, path + "=503");
    return faults.fail.count(path) == 1;
  } catch (const orbelin::Error&) {
    return false;
  }
}

TEST(Routes, EveryServedPathAndNoOtherMayFail) {
  ASSERT_FALSE(sandbox::Routes().empty());
  for (const sandbox::HTTPRoute& r : sandbox::Routes()) {
    const std::string path = SamplePath(r.pattern);
    EXPECT_TRUE(std::regex_match(path, std::regex(r.pattern))) << r.pattern << " " << path;
    EXPECT_TRUE(FailAccepts(path)) << path;
    EXPECT_NE(r.api == nullptr, r.plain == nullptr) << r.pattern << ": one handler";
    EXPECT_EQ(sandbox::UnderAPI(path), r.api != nullptr) << path;
  }
  for (const char* other : {"/", "/api/paas", "/api/paas/x1/nope", "/v1/paas/x1",
                            "/iam/common/keys/x1", "/api/tenants", "/console", "/api/auth/me/x"}) {
    EXPECT_FALSE(FailAccepts(other)) << other;
  }
  // The fail rate spares what a client must read first, and nothing else.
  EXPECT_TRUE(sandbox::SparedByFailRate("/iam/t_demo/.well-known/openid-configuration"));
  EXPECT_TRUE(sandbox::SparedByFailRate("/iam/common/keys"));
  EXPECT_FALSE(sandbox::SparedByFailRate("/iam/t_demo/token"));
  EXPECT_FALSE(sandbox::SparedByFailRate("/v1/paas"));
  // Under the API's prefixes even where no route serves: the token comes before any body.
  EXPECT_TRUE(sandbox::UnderAPI("/api/nope"));
  EXPECT_TRUE(sandbox::UnderAPI("/v1/other"));
  EXPECT_FALSE(sandbox::UnderAPI("/iam/common/token"));
  EXPECT_FALSE(sandbox::UnderAPI("/console/api/session"));
}

}  // namespace

// The HTTP side's one route table: every path a route serves may be named by --fail and no
// other, and the token is checked before the body under the API's prefixes only.
#include "sandbox/http/routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "sandbox/server.h"
#include "wire/rest_calls.h"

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

// The client's path of a call is one the sandbox's route of that call matches, with each id
// kept to its segment however it is spelled.
TEST(Routes, TheClientsPathsMatchTheSandboxsRoutes) {
  const std::string awkward = "a b/../c?d#e%";
  for (const wire::RESTCall& call :
       {wire::kMe, wire::kListServices, wire::kRenameTenant, wire::kGetLogs, wire::kDeploy,
        wire::kRenameService, wire::kGetDeployment}) {
    const std::string path = call.path;
    const size_t holes =
        (path.size() - std::regex_replace(path, std::regex(R"(\{\})"), "").size()) / 2;
    const std::string built = holes == 0   ? wire::Path(call)
                              : holes == 1 ? wire::Path(call, {awkward})
                                           : wire::Path(call, {awkward, "dep-1"});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(built, m, std::regex(wire::Pattern(call)))) << built;
    EXPECT_EQ(m.size(), holes + 1) << built;
    bool served = false;
    for (const sandbox::HTTPRoute& r : sandbox::Routes()) {
      served =
          served || (r.method == call.method && std::regex_match(built, std::regex(r.pattern)));
    }
    EXPECT_TRUE(served) << call.method << " " << built;
  }
  EXPECT_THROW(wire::Path(wire::kGetLogs), std::invalid_argument);
}

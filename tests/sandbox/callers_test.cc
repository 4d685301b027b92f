// The sandbox keeps who a token is between calls; what it keeps must never outlive a
// revocation, an expiry, or a change to the user or the app it was read from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "orbelin/v1/iam.pb.h"
#include "sandbox/core/kinds.h"
#include "sandbox/core/world.h"
#include "support/cli.h"

namespace {

using namespace std::chrono_literals;

struct KeptCallers : ::testing::Test {
  support::TempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::unique_ptr<sandbox::World> world;

  void SetUp() override {
    sandbox::Options o;
    o.data_dir = dir.Path();
    world = std::make_unique<sandbox::World>(o);
    // After the World is made (its key takes a while): tokens are signed at the real time.
    now = std::chrono::system_clock::now();
    world->token_rules.now = [this] { return now; };
  }
  std::string Token(const std::string& subject, std::chrono::seconds lifetime = 600s) {
    return "Bearer " + sandbox::AccessToken(*world->signer, world->base, sandbox::kDemoTenant,
                                            subject, subject + "@example.com", lifetime,
                                            "family-1");
  }
  static nlohmann::json Claims(const std::string& authorization) {
    const size_t dot = authorization.find('.');
    return nlohmann::json::parse(*crypto::Base64URLDecode(
        authorization.substr(dot + 1, authorization.rfind('.') - dot - 1)));
  }
  // The refusal an identification ends in, or "ok".
  std::string Refusal(const std::string& authorization) {
    try {
      world->Identify(authorization);
      return "ok";
    } catch (const sandbox::Refused& r) {
      return r.status.error_message();
    }
  }
};

TEST_F(KeptCallers, ARevocationOrExpiryEndsAKeptTokenAtOnce) {
  const std::string by_id = Token("u_demo"), by_family = Token("u_demo"),
                    expiring = Token("u_demo", 5s);
  for (const auto& t : {by_id, by_family, expiring}) ASSERT_EQ(Refusal(t), "ok");
  ASSERT_EQ(Refusal(by_id), "ok");  // now kept

  world->store->Put(sandbox::kRevokedRows, "", Claims(by_id)["jti"].get<std::string>(), "0");
  EXPECT_EQ(Refusal(by_id), "iam: invalid token: revoked");

  // Past its expiry, and past the minute of leeway given to clocks that disagree.
  now += 5s + 90s;
  EXPECT_EQ(Refusal(expiring), "iam: invalid token: expired");
  now -= 95s;

  world->store->Put(sandbox::kRevokedFamilyRows, "", "family-1", "0");
  EXPECT_EQ(Refusal(by_family), "iam: invalid token: revoked");
}

TEST_F(KeptCallers, AChangedUserOrAppIsSeenOnTheNextCall) {
  const std::string token = Token("u_demo");
  EXPECT_FALSE(world->Identify(token).operator_);
  EXPECT_EQ(world->Identify(token).app, "app_default");
  world->store->Put(sandbox::kUserRows, "", "u_demo",
                    R"({"email":"demo@example.com","tenant":"t_demo","operator":true})");
  EXPECT_TRUE(world->Identify(token).operator_);

  const sandbox::Caller c = world->Identify(token);
  world->CheckApp(c, "app_staging");
  world->CheckApp(c, "app_staging");  // kept
  world->store->Delete(sandbox::RecordOf<orbelin::v1::App>().kind, "app_staging");
  EXPECT_THROW(world->CheckApp(c, "app_staging"), sandbox::Refused);
}

}  // namespace

// Who calls: a token's caller, kept per token until it expires or a row it was read from
// changes, the apps a caller may open, and the users who can sign in.
#include <fmt/format.h>

#include <algorithm>

#include "orbelin/v1/iam.pb.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/kinds.h"
#include "sandbox/core/world.h"
#include "text/quote.h"

namespace sandbox {

using namespace orbelin::v1;
using json = nlohmann::json;

namespace {
// Past this many, the kept tokens or apps start again empty: holding them must not grow with
// the callers a long run has seen.
constexpr size_t kKeptCallers = 4096;
}  // namespace

Caller World::Identify(const std::string& authorization) {
  if (authorization.empty()) Refuse(grpc::StatusCode::UNAUTHENTICATED, "no access token");
  const std::optional<std::string> bearer = BearerToken(authorization);
  if (!bearer) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, "the authorization is not a bearer token");
  }
  // Read before the rows are: a change made while they are read leaves what is kept stale.
  const uint64_t changes = store->Changes();
  const auto now = token_rules.now ? token_rules.now() : std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> lock(known_mu_);
    if (auto it = known_tokens_.find(*bearer); it != known_tokens_.end()) {
      if (it->second.changes == changes && now <= it->second.expiry) return it->second.caller;
      known_tokens_.erase(it);
    }
  }
  iam::Identity id;
  try {
    id = iam::VerifyAccessToken(token_rules, *bearer);
  } catch (const orbelin::Error& e) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, e.what());
  }
  const auto jti = id.Claims.find("jti");
  if (jti != id.Claims.end() && jti->is_string() &&
      store->Get(kRevokedRows, jti->get<std::string>())) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, "iam: invalid token: revoked");
  }
  // Ending a sign-in (logout, or a stolen refresh token caught) ends its access tokens too.
  const auto sid = id.Claims.find("sid");
  if (sid != id.Claims.end() && sid->is_string() &&
      store->Get(kRevokedFamilyRows, sid->get<std::string>())) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, "iam: invalid token: revoked");
  }
  Caller c{id.Subject, id.Email, id.TenantID, DefaultApp(id.TenantID), false};
  if (auto user = FindUser(id.Subject)) c.operator_ = user->operator_;
  // Within the leeway past its expiry a token is still taken, but never kept.
  if (id.Expiry && now <= *id.Expiry) {
    std::lock_guard<std::mutex> lock(known_mu_);
    if (known_tokens_.size() >= kKeptCallers) known_tokens_.clear();
    known_tokens_[*bearer] = KnownToken{c, *id.Expiry, changes};
  }
  return c;
}

Caller World::Authorize(grpc::ServerContext* ctx, std::optional<Caller>* known) {
  const auto& md = ctx->client_metadata();
  const auto auth = md.find("authorization");
  Caller c =
      Identify(auth == md.end() ? "" : std::string(auth->second.data(), auth->second.size()));
  if (auto app = md.find("x-orbelin-app"); app != md.end()) {
    c.app = std::string(app->second.data(), app->second.size());
  }
  if (known != nullptr) *known = c;
  CheckApp(c, c.app);
  return c;
}

std::string World::DefaultApp(const std::string& tenant) {
  for (const Row& r : store->List(RecordOf<orbelin::v1::App>().kind)) {
    App a;
    if (a.ParseFromString(r.data) && a.org() == tenant && a.parent_id().empty()) return a.id();
  }
  return "";
}

void World::CheckApp(const Caller& c, const std::string& app) {
  const uint64_t changes = store->Changes();
  {
    std::lock_guard<std::mutex> lock(known_mu_);
    if (auto it = open_apps_.find({c.tenant, app}); it != open_apps_.end()) {
      if (it->second == changes) return;
      open_apps_.erase(it);
    }
  }
  const auto row = store->Get(RecordOf<orbelin::v1::App>().kind, app);
  App a;
  if (!row || !a.ParseFromString(row->data) || a.org() != c.tenant) {
    Refuse(grpc::StatusCode::PERMISSION_DENIED, fmt::format("app {} is not open to you", app));
  }
  std::lock_guard<std::mutex> lock(known_mu_);
  if (open_apps_.size() >= kKeptCallers) open_apps_.clear();
  open_apps_[{c.tenant, app}] = changes;
}

void World::RequireOperator(const Caller& c) {
  if (!c.operator_) {
    Refuse(grpc::StatusCode::PERMISSION_DENIED,
           fmt::format("{} is not an operator", c.email.empty() ? c.subject : c.email));
  }
}

std::vector<User> World::Users() {
  std::vector<User> users;
  for (const Row& r : store->List(kUserRows)) {
    const json v = LoadJSON(r);
    users.push_back({r.id, v.value("email", ""), v.value("name", ""), v.value("tenant", ""),
                     v.value("operator", false)});
  }
  return users;
}

std::optional<User> World::FindUser(const std::string& id) {
  for (const User& u : Users()) {
    if (u.id == id) return u;
  }
  return std::nullopt;
}

}  // namespace sandbox

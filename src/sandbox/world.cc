/*
 * Holds the sandbox's shared state and the rules its calls have in common, over one Store. The
 * World constructor opens the store, then the signer and the token verifier, and seeds last.
 * Authorize turns call metadata into a Caller by way of Identify and CheckApp. StartOperation
 * records an operation with an effect row, and Settle later applies that effect once enough time
 * has passed, so pending work lives in the store and not in memory. Checks that fail throw Refused
 * with a gRPC status; returning normally means the check passed.
 */
#include "sandbox/world.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "base/file.h"
#include "iam/crypto.h"
#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "sandbox/decode.h"
#include "sandbox/records.h"
#include "sdk/call.h"
#include "text/controls.h"
#include "text/quote.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

// Never returns. Callers rely on the throw: CheckRegion, for one, reads its parsed record right
// after the not-found test.
void Refuse(grpc::StatusCode code, const std::string& message) {
  throw Refused{grpc::Status(code, message)};
}

// Parsing runs with exceptions off, and unreadable text becomes an empty object, so callers that
// read with value(key, default) get their defaults.
json LoadJSON(const Row& row) {
  json v = json::parse(row.data, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

std::string Now3339() { return TimeUtil::ToString(TimeUtil::GetCurrentTime()); }

// Keeps fractions of a second, which Settle needs to measure elapsed time in milliseconds.
google::protobuf::Timestamp Now() {
  return TimeUtil::NanosecondsToTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
}

World::World(const Options& o) : opts(o), base((o.tls ? "https://" : "http://") + o.http_address) {
  // The folder was checked (OpenDataDir) and made 0700 if new; a folder that existed keeps its
  // mode. The state holds keys, tokens and every tenant's data: each file of ours is the
  // owner's alone (new ones through the umask main sets).
  for (const char* name : {"sandbox.db", "sandbox.db-wal", "sandbox.db-shm", "signing-key.pem",
                           "sandbox.pid", "addresses"}) {
    // The result is ignored because on a first run these files do not exist yet and chmod fails.
    // Files left by an earlier run are closed to others before the store opens them.
    chmod((opts.data_dir + "/" + name).c_str(), 0600);
  }
  store = std::make_unique<Store>(opts.data_dir + "/sandbox.db");
  signer = Signer::LoadOrCreate(opts.data_dir + "/signing-key.pem");
  iam::Config cfg;
  cfg.Issuer = base + "/iam/common";
  cfg.ClientID = kClientID;
  if (opts.tls) {
    // The verifier reads the keys from this server, whose certificate our own authority signs.
    auto http = std::make_shared<net::HttpClient>(std::chrono::seconds(15));
    http->SetCAFile(opts.data_dir + "/ca.pem");
    cfg.HTTPClient = std::move(http);
  }
  verifier = iam::Client::New(cfg);
  Seed();
}

// The limit counts bytes, not characters: 128 two-byte letters make 256 and are refused. An empty
// name passes; Require is the check for that.
void CheckName(const std::string& name, const char* what) {
  if (name.size() > 255) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("{} is {} bytes long; at most 255 are allowed", what, name.size()));
  }
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 or more and pass. As signed chars they
  // could be negative, and so fall under 0x20.
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7F) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("{} {} holds control characters", what, text::Quote(name)));
    }
  }
}

// An empty id passes, so a mandatory type needs Require as well. A record that does not parse
// counts as not found. A type that is active but switched off is refused with "(active,
// disabled)", which shows both conditions.
void CheckInstanceType(World& w, const std::string& id) {
  if (id.empty()) return;
  const auto row = w.store->Get("admin_instance_type", id);
  orbelin::v1::AdminInstanceType t;
  if (!row || !t.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("instance type {} not found", id));
  }
  if (!t.enabled() || t.state() != "active") {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("instance type {} is not available ({}{})", id, t.state(),
                       t.enabled() ? "" : ", disabled"));
  }
}

// An unknown region gives NOT_FOUND, a known one that is not active FAILED_PRECONDITION, so a
// client can tell a wrong id from a region out of use. An empty id passes.
void CheckRegion(World& w, const std::string& id) {
  if (id.empty()) return;
  const auto row = w.store->Get("admin_region", id);
  orbelin::v1::AdminRegion r;
  if (!row || !r.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("region {} not found", id));
  }
  if (r.state() != "active") {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("region {} is not available ({})", id, r.state()));
  }
}

// An image stored without an app is open to all apps. Another app's image gets the same answer as
// one that does not exist, so the reply does not reveal it.
void CheckImage(World& w, const Caller& c, const std::string& id) {
  if (id.empty()) return;
  const auto row = w.store->Get("image", id);
  if (!row || (!row->app.empty() && row->app != c.app)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("image {} not found", id));
  }
}

void World::Log(const std::string& line) {
  // Paths and names come from clients: a line feed or an escape sequence in them must not
  // forge a line or reach the terminal raw.
  const std::string safe = text::EscapeControls(text::EscapeLineBreaks(line));
  // The line is written in several pieces; the lock, shared by all threads, keeps two lines from
  // mixing.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cerr << Now3339() << " " << safe << std::endl;
}

namespace {

// Whether this call is one of the share --fail-rate asks to fail.
bool Unlucky(double rate) {
  if (rate <= 0) return false;
  // Each draw changes the generator's state, so threads must take turns.
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // The draw is at least 0 and below 1, so a rate of 1 fails every call and 0.25 about one in
  // four.
  return std::uniform_real_distribution<double>(0, 1)(random) < rate;
}

}  // namespace

std::optional<grpc::Status> World::InjectedFault(const std::string& method) {
  if (opts.latency.count() > 0) std::this_thread::sleep_for(opts.latency);
  if (auto it = opts.fail.find(method); it != opts.fail.end()) {
    // The dereference requires that the value listed for a method is a name StatusCodeNamed knows.
    return grpc::Status(*StatusCodeNamed(it->second),
                        "injected fault: " + it->first + "=" + it->second);
  }
  if (Unlucky(opts.fail_rate)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected fault: --fail-rate");
  }
  return std::nullopt;
}

// Here the listed value is a number in text, so a path set to "503" answers 503. Passing rate as
// false exempts a path from the random failures only, not from the delay or a listed fault.
std::optional<int> World::InjectedHTTPFault(const std::string& path, bool rate) {
  if (opts.latency.count() > 0) std::this_thread::sleep_for(opts.latency);
  if (auto it = opts.fail.find(path); it != opts.fail.end()) return std::stoi(it->second);
  if (rate && Unlucky(opts.fail_rate)) return 503;
  return std::nullopt;
}

namespace {

// A page token's proof that this sandbox made it for this list (kind and app) at this place,
// cut to 22 characters.
std::string PageMAC(Store& store, const std::string& kind, const std::string& app, int64_t after) {
  // The line feeds keep the parts apart: without them kind "ab" with app "c" would hash like kind
  // "a" with app "bc". OpenPage counts on the length of 22.
  return KeyedHash(store, "page-token", fmt::format("{}\n{}\n{}", kind, app, after)).substr(0, 22);
}

}  // namespace

std::string World::PageToken(const std::string& kind, const std::string& app, int64_t after) {
  // The position is zero-padded to 16 hex digits, so the proof starts at a fixed offset: an after
  // of 26 gives 000000000000001a, then the 22 characters.
  return fmt::format("{:016x}{}", after, PageMAC(*store, kind, app, after));
}

World::PageStart World::OpenPage(const std::string& kind, const std::string& app,
                                 const orbelin::v1::PageRequest& page) {
  PageStart start;
  if (page.page_size() < 0) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("page_size {} is negative", page.page_size()));
  }
  // A size of 0 means the configured default, and one above kMaxPageSize is lowered to it rather
  // than refused.
  start.size = page.page_size() == 0 ? opts.page_size : std::min(page.page_size(), kMaxPageSize);
  const std::string& token = page.page_token();
  if (token.empty()) return start;
  // The search gives the place of the first character that is not a lowercase hex digit, or npos
  // when there is none. Either is at least 16 exactly when the first 16 are all digits, so stoull
  // below cannot throw.
  const bool hex = token.size() == 16 + 22 && token.find_first_not_of("0123456789abcdef") >= 16;
  if (hex) start.after = static_cast<int64_t>(std::stoull(token.substr(0, 16), nullptr, 16));
  // Sixteen digits can set the top bit, which makes after negative, and that is refused here. The
  // proof is computed again from this list's own kind and app, so a token from another list does
  // not match.
  if (!hex || start.after <= 0 || token.substr(16) != PageMAC(*store, kind, app, start.after)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           "page_token is not a token of this list (it comes from another list, or was changed)");
  }
  return start;
}

void World::LogCall(const std::string& method, const grpc::Status& status) {
  Log(fmt::format("grpc {} {}", method, orbelinsdk::CodeName(status.error_code())));
}

std::optional<std::string> BearerToken(const std::string& authorization) {
  // The scheme's name is case-insensitive (RFC 7235).
  std::string scheme = authorization.substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (scheme != "bearer ") return std::nullopt;
  // The prefix matched, so at least seven characters are there and substr cannot throw. "Bearer "
  // with nothing after it yields an empty token, not nullopt.
  return authorization.substr(7);
}

// Claims are looked at only after VerifyAccessToken has accepted the token. Failures are refused
// as UNAUTHENTICATED, and the Caller starts out in its tenant's default app.
Caller World::Identify(const std::string& authorization) {
  if (authorization.empty()) Refuse(grpc::StatusCode::UNAUTHENTICATED, "no access token");
  const std::optional<std::string> bearer = BearerToken(authorization);
  if (!bearer) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, "the authorization is not a bearer token");
  }
  iam::Identity id;
  try {
    id = verifier->VerifyAccessToken(net::Context::Background(), *bearer);
  } catch (const orbelin::Error& e) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, e.what());
  }
  const auto jti = id.Claims.find("jti");
  // This ends a single token by its own id. A token whose jti is absent or not a string skips the
  // lookup.
  if (jti != id.Claims.end() && jti->is_string() &&
      store->Get("revoked", jti->get<std::string>())) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, "iam: invalid token: revoked");
  }
  // Ending a sign-in (logout, or a stolen refresh token caught) ends its access tokens too.
  const auto sid = id.Claims.find("sid");
  if (sid != id.Claims.end() && sid->is_string() &&
      store->Get("revoked_family", sid->get<std::string>())) {
    Refuse(grpc::StatusCode::UNAUTHENTICATED, "iam: invalid token: revoked");
  }
  Caller c{id.Subject, id.Email, id.TenantID, DefaultApp(id.TenantID), false};
  // The operator right comes from the stored user, not from the token, so a change in the store
  // counts from the next call. A subject without a user row stays an ordinary caller.
  if (auto user = FindUser(id.Subject)) c.operator_ = user->operator_;
  return c;
}

// The header may replace the default app, and CheckApp runs on whichever was chosen, so a caller
// cannot reach another tenant's app by naming it.
Caller World::Authorize(grpc::ServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  const auto auth = md.find("authorization");
  Caller c =
      Identify(auth == md.end() ? "" : std::string(auth->second.data(), auth->second.size()));
  if (auto app = md.find("x-orbelin-app"); app != md.end()) {
    // Metadata values are not null-terminated, so the length has to be passed along.
    c.app = std::string(app->second.data(), app->second.size());
  }
  CheckApp(c, c.app);
  return c;
}

// Picks the tenant's first app without a parent in the store's list order, so app_staging, whose
// parent is app_default, is never the default. Returns an empty id when the tenant has no such
// app.
std::string World::DefaultApp(const std::string& tenant) {
  for (const Row& r : store->List("app")) {
    App a;
    if (a.ParseFromString(r.data) && a.org() == tenant && a.parent_id().empty()) return a.id();
  }
  return "";
}

// An unknown app, an unreadable record and another tenant's app give the same refusal, so the
// answer does not tell which ids exist.
void World::CheckApp(const Caller& c, const std::string& app) {
  const auto row = store->Get("app", app);
  App a;
  if (!row || !a.ParseFromString(row->data) || a.org() != c.tenant) {
    Refuse(grpc::StatusCode::PERMISSION_DENIED, fmt::format("app {} is not open to you", app));
  }
}

void World::RequireOperator(const Caller& c) {
  if (!c.operator_) {
    Refuse(grpc::StatusCode::PERMISSION_DENIED,
           fmt::format("{} is not an operator", c.email.empty() ? c.subject : c.email));
  }
}

namespace {

// Only builds the message; the caller sets the state and stores it. Settle measures progress from
// the created_at set here.
Operation NewOperation(Store& store, const Caller& c, const std::string& action,
                       const std::string& kind, const std::string& resource_id) {
  Operation op;
  op.set_id(store.NextID("op-"));
  op.set_action(action);
  op.set_resource_id(resource_id);
  op.set_resource_type(kind);
  op.set_app(c.app);
  *op.mutable_created_at() = Now();
  *op.mutable_updated_at() = op.created_at();
  return op;
}

// The message type kept under a store kind, for operations that change a record's state.
const google::protobuf::Message* Prototype(const std::string& kind) {
  // Holds one empty message of each record type for the life of the program. The returned pointer
  // leads into it, so callers must not free or change it, and use New for a message of their own.
  static const Records prototypes;
  return std::apply(
      [&](const auto&... records) {
        // The fold visits each record type and keeps the first whose kind matches; a kind outside
        // Records leaves null.
        const google::protobuf::Message* found = nullptr;
        ((found = found == nullptr && kind == RecordOf<std::decay_t<decltype(records)>>().kind
                      ? &records
                      : found),
         ...);
        return found;
      },
      prototypes);
}

// Sets a resource's state and update time through reflection: every resource of the contract
// has "state" and "updated_at".
void SetState(google::protobuf::Message& m, int state, const std::string& status) {
  const auto* desc = m.GetDescriptor();
  const auto* refl = m.GetReflection();
  // An enum field takes the number and a text field takes the status word. With an empty status a
  // text field keeps its old value.
  if (const auto* f = desc->FindFieldByName("state"); f != nullptr && f->enum_type() != nullptr) {
    refl->SetEnumValue(&m, f, state);
  } else if (f != nullptr && !status.empty() &&
             f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
    refl->SetString(&m, f, status);  // records whose state is a word (migrations)
  }
  if (const auto* f = desc->FindFieldByName("status");
      f != nullptr && !status.empty() &&
      f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
    refl->SetString(&m, f, status);
  }
  // Settle calls this when the operation's time is up, so a resource that tracks progress is
  // complete.
  if (const auto* f = desc->FindFieldByName("progress");
      f != nullptr && f->type() == google::protobuf::FieldDescriptor::TYPE_INT32) {
    refl->SetInt32(&m, f, 100);
  }
  if (const auto* f = desc->FindFieldByName("updated_at");
      f != nullptr && f->message_type() != nullptr) {
    refl->MutableMessage(&m, f)->CopyFrom(Now());
  }
}

}  // namespace

// Gives null both for a kind without a message type and for bytes that do not parse; Settle then
// leaves the stored resource as it is. The caller owns the message.
std::unique_ptr<google::protobuf::Message> ParseResource(const std::string& kind,
                                                         const std::string& data) {
  const auto* proto = Prototype(kind);
  if (proto == nullptr) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(proto->New());
  if (!m->ParseFromString(data)) return nullptr;
  return m;
}

// Writes two rows under one id: the operation that clients see, and the effect that tells Settle
// what to do to the resource. A final_state of RESOURCE_STATE_DELETED makes Settle remove the
// resource instead of updating it.
Operation World::StartOperation(const Caller& c, const std::string& action, const std::string& kind,
                                const std::string& resource_id, ResourceState final_state,
                                const std::string& final_status) {
  Operation op = NewOperation(*store, c, action, kind, resource_id);
  op.set_state(OPERATION_STATE_PENDING);
  // The operation goes in before its effect, because Settle throws away an effect whose operation
  // it cannot find.
  store->Put("operation", c.app, op.id(), op.SerializeAsString());
  store->Put(
      "effect", c.app, op.id(),
      json{{"kind", kind}, {"id", resource_id}, {"state", final_state}, {"status", final_status}}
          .dump());
  return op;
}

void CheckProvider(const std::string& provider) {
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("unknown provider {}; the sandbox simulates sandbox-a and sandbox-b",
                       provider.empty() ? "(none)" : provider));
  }
}

void Require(const std::string& value, const char* what) {
  if (value.empty()) Refuse(grpc::StatusCode::INVALID_ARGUMENT, std::string(what) + " is required");
}

// For work that is already complete: no effect row is written, so Settle never touches the
// resource, and the caller must have made the change itself.
Operation World::DoneOperation(const Caller& c, const std::string& action, const std::string& kind,
                               const std::string& resource_id) {
  Operation op = NewOperation(*store, c, action, kind, resource_id);
  op.set_state(OPERATION_STATE_DONE);
  op.set_progress(100);
  op.set_message(fmt::format("{} {}: done", action, resource_id));
  store->Put("operation", c.app, op.id(), op.SerializeAsString());
  return op;
}

// Brings every pending operation up to the present. Progress is worked out from created_at, not
// added up per call, so it does not matter how often this runs, and effects left from an earlier
// run are picked up too.
void World::Settle() {
  const auto now = Now();
  const int64_t total = opts.operation_duration.count();
  for (const Row& effect : store->List("effect")) {
    auto row = store->Get("operation", effect.id);
    Operation op;
    if (!row || !op.ParseFromString(row->data)) {
      // Without its operation an effect can never finish, and would be visited again on every
      // pass.
      store->Delete("effect", effect.id);
      continue;
    }
    const int64_t elapsed = TimeUtil::DurationToMilliseconds(now - op.created_at());
    if (elapsed < total) {
      // With a total of 10000 ms, 1500 elapsed gives 15 percent and PENDING, since 7500 is below
      // 10000; 2500 gives 25 percent and RUNNING. The change comes at one fifth of the time.
      op.set_progress(static_cast<int32_t>(elapsed * 100 / total));
      op.set_state(elapsed * 5 >= total ? OPERATION_STATE_RUNNING : OPERATION_STATE_PENDING);
      store->Put("operation", row->app, op.id(), op.SerializeAsString());
      continue;
    }
    const json e = LoadJSON(effect);
    const std::string kind = e.value("kind", ""), resource = e.value("id", "");
    const int state = e.value("state", 0);
    // The resource may be gone by now; the operation still ends as done.
    if (auto res = store->Get(kind, resource)) {
      if (state == RESOURCE_STATE_DELETED) {
        store->Delete(kind, resource);
      } else if (auto m = ParseResource(kind, res->data)) {
        SetState(*m, state, e.value("status", ""));
        store->Put(kind, res->app, resource, m->SerializeAsString());
      }
    }
    op.set_state(OPERATION_STATE_DONE);
    op.set_progress(100);
    op.set_message(fmt::format("{} {}: done", op.action(), resource));
    *op.mutable_updated_at() = now;
    store->Put("operation", row->app, op.id(), op.SerializeAsString());
    // The effect is deleted last. If the process stops before this, the next pass applies it again
    // and reaches the same state.
    store->Delete("effect", effect.id);
  }
  SettleDeployments(*this);
}

// Missing fields take defaults: the seeded u_demo row has no "operator", so that user is not one.
std::vector<User> World::Users() {
  std::vector<User> users;
  for (const Row& r : store->List("user")) {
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

void World::Seed() {
  // Each part of the seed runs once per data folder, in one transaction, marked done with it.
  const auto once = [this](const char* mark, const std::function<void()>& seed) {
    // A mark already set skips its part, so seeded records deleted later do not return at the next
    // start. Additions meant for existing folders need a new mark.
    if (store->Meta(mark)) return;
    store->Tx([&] {
      seed();
      store->SetMeta(mark, "1");
    });
  };
  once("seeded:catalog2", [this] { SeedCatalog(*this); });
  once("seeded:admin", [this] { SeedManualActions(*this); });
  once("seeded:acme", [this] {
    App acme;
    acme.set_id("app_acme");
    acme.set_org(kOtherTenant);
    acme.set_name("default");
    *acme.mutable_created_at() = Now();
    store->Put("app", "", acme.id(), acme.SerializeAsString());
    store->Put("tenant", "", kOtherTenant,
               json{{"name", "Acme"}, {"kind", "org"}, {"signupMode", "invite"}}.dump());
    store->Put("user", "", "u_ann",
               json{{"email", kOtherUser}, {"name", "Ann"}, {"tenant", kOtherTenant}}.dump());
  });
  once("seeded", [this] {
    App root;
    root.set_id("app_default");
    root.set_org(kDemoTenant);
    root.set_name("default");
    *root.mutable_created_at() = Now();
    store->Put("app", "", root.id(), root.SerializeAsString());
    // The copy keeps the root's tenant and creation time, so only the id, name and parent are
    // replaced.
    App child = root;
    child.set_id("app_staging");
    child.set_name("staging");
    child.set_parent_id("app_default");
    store->Put("app", "", child.id(), child.SerializeAsString());

    store->Put("tenant", "", kDemoTenant,
               json{{"name", "Demo"}, {"kind", "org"}, {"signupMode", "invite"}}.dump());
    store->Put("user", "", "u_demo",
               json{{"email", kDemoUser}, {"name", "Demo User"}, {"tenant", kDemoTenant}}.dump());
    store->Put("user", "", "u_ops",
               json{{"email", kOperatorUser},
                    {"name", "Operator"},
                    {"tenant", kDemoTenant},
                    {"operator", true}}
                   .dump());

    // One running service with a compose workload, so the service commands have something to
    // show.
    PaasApp svc;
    svc.set_id("svc-web");
    svc.set_name("web");
    svc.set_app("app_default");
    svc.set_kind("compose");
    svc.set_region("local");
    svc.set_instance_type("c1.small");
    svc.set_state(RESOURCE_STATE_RUNNING);
    svc.set_public_ip("203.0.113.10");
    svc.set_hostname("web.default.sandbox.localhost");
    *svc.mutable_created_at() = Now();
    *svc.mutable_updated_at() = svc.created_at();
    store->Put("service", svc.app(), svc.id(), svc.SerializeAsString());
    // The workload is stored under the service's own id and app, which ties the two rows together.
    // The outer braces after "domains" make an array with one object in it.
    store->Put(
        "workload", svc.app(), svc.id(),
        json{{"mode", "compose"},
             {"compose", "services:\n  web:\n    image: nginx:1.27\n    ports:\n      - \"80\"\n"},
             {"env", "LOG_LEVEL=info\n"},
             {"domains",
              {{{"host", svc.hostname()},
                {"path", "/"},
                {"port", 80},
                {"https", false},
                {"service", "web"}}}}}
            .dump());
  });
}

}  // namespace sandbox

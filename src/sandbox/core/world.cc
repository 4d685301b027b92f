#include "sandbox/core/world.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "base/file.h"
#include "crypto/crypto.h"
#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/kinds.h"
#include "text/controls.h"
#include "text/quote.h"
#include "text/strings.h"
#include "wire/contract.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

void Refuse(grpc::StatusCode code, const std::string& message) {
  throw Refused{grpc::Status(code, message)};
}

json LoadJSON(const Row& row) {
  json v = json::parse(row.data, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

std::string Now3339() { return TimeUtil::ToString(TimeUtil::GetCurrentTime()); }

google::protobuf::Timestamp Now() {
  return TimeUtil::NanosecondsToTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
}

World::World(const Options& o)
    : opts(o), base((o.tls ? "https://" : "http://") + o.http_address), faults_(o.faults) {
  // The folder was checked (OpenDataDir) and made 0700 if new; a folder that existed keeps its
  // mode. The state holds keys, tokens and every tenant's data: each file of ours is the
  // owner's alone (new ones through the umask main sets).
  for (const char* name : {"sandbox.db", "sandbox.db-wal", "sandbox.db-shm", "signing-key.pem",
                           "sandbox.pid", "addresses"}) {
    // On the open file, never by path: a link planted there must not pass the mode on.
    const int fd = open((opts.data_dir + "/" + name).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, 0600);
    close(fd);
  }
  store = std::make_unique<Store>(opts.data_dir + "/sandbox.db");
  // What a caller is depends on these rows alone; a change to any of them forgets every caller.
  store->Watch({RecordOf<orbelin::v1::App>().kind, kUserRows, kRevokedRows, kRevokedFamilyRows});
  signer = Signer::LoadOrCreate(opts.data_dir + "/signing-key.pem");
  // Tokens are checked against the signer's own public key: the published keys hold just it.
  const nlohmann::json jwk = signer->JWKS()["keys"][0];
  const auto n = crypto::Base64URLDecode(jwk.value("n", "")),
             e = crypto::Base64URLDecode(jwk.value("e", ""));
  std::shared_ptr<const crypto::RSAPublicKey> pub =
      n && e ? crypto::RSAPublicKey::FromComponents(*n, *e) : nullptr;
  if (!pub) throw orbelin::Error("the signing key's public half could not be read");
  token_rules =
      iam::TokenRules{base + "/iam/common", base + "/iam", kClientID,
                      [pub, kid = signer->Kid()](const std::string& k) {
                        if (k != kid)
                          throw orbelin::Error("iam: unknown signing key " + text::Quote(k));
                        return pub;
                      },
                      nullptr};
  Seed();
  // Made now, so that the first list page (a read, which may not write) finds it.
  KeyedHash(*store, "page-token", "");
  NoteWhatIsDue();
  // Last: a refusal above must not leave a thread behind (lines logged so far wait for it).
  log_writer_ = std::thread([this] { WriteLog(); });
}

void World::StateReplaced() {
  // The writer's transaction reads again what it keeps whenever another process committed.
  store->Tx([&] { store->SetMeta(kReloadedMeta, store->Meta(kImportedMeta).value_or("")); });
  NoteWhatIsDue();
  Log("the state was replaced; serving it");
}

void World::Log(const std::string& line) {
  // Paths and names come from clients: a line feed or an escape sequence in them must not
  // forge a line or reach the terminal raw.
  std::string entry = Now3339() + " " + text::EscapeControls(text::EscapeLineBreaks(line)) + "\n";
  std::unique_lock<std::mutex> lock(log_mu_);
  // Written by a thread of its own, so that no call waits for the log file; a log that falls
  // this far behind holds its callers back rather than growing.
  log_room_.wait(lock, [&] { return log_lines_.size() < 10000; });
  log_lines_.push_back(std::move(entry));
  log_ready_.notify_one();
}

void World::WriteLog() {
  std::unique_lock<std::mutex> lock(log_mu_);
  for (;;) {
    log_ready_.wait(lock, [&] { return !log_lines_.empty() || log_stop_; });
    if (log_lines_.empty()) return;
    std::deque<std::string> lines;
    lines.swap(log_lines_);
    log_room_.notify_all();
    lock.unlock();
    std::string out;
    for (const std::string& l : lines) out += l;
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    lock.lock();
  }
}

World::~World() {
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_stop_ = true;
  }
  log_ready_.notify_one();
  if (log_writer_.joinable()) log_writer_.join();
}

namespace {

// Whether this call is one of the share --fail-rate asks to fail.
bool Unlucky(double rate) {
  if (rate <= 0) return false;
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0, 1)(random) < rate;
}

}  // namespace

Faults World::CurrentFaults() {
  std::lock_guard<std::mutex> lock(faults_mu_);
  return faults_;
}

void World::SetFaults(Faults f) {
  std::lock_guard<std::mutex> lock(faults_mu_);
  faults_ = std::move(f);
}

std::optional<grpc::Status> World::InjectedFault(const std::string& method) {
  const Faults f = CurrentFaults();
  if (f.latency.count() > 0) std::this_thread::sleep_for(f.latency);
  if (auto it = f.fail.find(method); it != f.fail.end()) {
    return grpc::Status(*StatusCodeNamed(it->second),
                        "injected fault: " + it->first + "=" + it->second);
  }
  if (Unlucky(f.fail_rate)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected fault: --fail-rate");
  }
  return std::nullopt;
}

std::optional<int> World::InjectedHTTPFault(const std::string& path,
                                            bool (*spared)(const std::string&)) {
  const Faults f = CurrentFaults();
  if (f.latency.count() > 0) std::this_thread::sleep_for(f.latency);
  if (auto it = f.fail.find(path); it != f.fail.end()) return std::stoi(it->second);
  if (f.fail_rate > 0 && !(spared && spared(path)) && Unlucky(f.fail_rate)) return 503;
  return std::nullopt;
}

namespace {

// A page token's proof that this sandbox made it for this list (kind and app) at this place,
// cut to 22 characters.
std::string PageMAC(Store& store, const std::string& kind, const std::string& app, int64_t after) {
  return KeyedHash(store, "page-token", fmt::format("{}\n{}\n{}", kind, app, after)).substr(0, 22);
}

}  // namespace

std::string World::PageToken(const std::string& kind, const std::string& app, int64_t after) {
  return fmt::format("{:016x}{}", after, PageMAC(*store, kind, app, after));
}

World::PageStart World::OpenPage(const std::string& kind, const std::string& app,
                                 const orbelin::v1::PageRequest& page) {
  PageStart start;
  if (page.page_size() < 0) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("page_size {} is negative", page.page_size()));
  }
  start.size = page.page_size() == 0 ? opts.page_size : std::min(page.page_size(), kMaxPageSize);
  const std::string& token = page.page_token();
  if (token.empty()) return start;
  const bool hex = token.size() == 16 + 22 && token.find_first_not_of("0123456789abcdef") >= 16;
  if (hex) start.after = static_cast<int64_t>(std::stoull(token.substr(0, 16), nullptr, 16));
  if (!hex || start.after <= 0 || token.substr(16) != PageMAC(*store, kind, app, start.after)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           "page_token is not a token of this list (it comes from another list, or was changed)");
  }
  return start;
}

bool World::ReadsOnly(const std::string& method) {
  return wire::ReadOnly(std::string_view(method).substr(method.find('/') + 1));
}

std::string World::NewRequestID() {
  // A random start per run and a count: unique, and cheap per call.
  static const uint64_t base = [] {
    uint64_t b = 0;
    const std::string r = crypto::RandomBytes(8);
    for (unsigned char c : r) b = (b << 8) | c;
    return b;
  }();
  static std::atomic<uint64_t> count{0};
  return fmt::format("req-{:016x}", base + count.fetch_add(1, std::memory_order_relaxed));
}

void World::LogCall(const std::string& method, const grpc::Status& status, const Caller* caller,
                    std::chrono::steady_clock::time_point start, const std::string& request_id) {
  const std::string code = wire::CodeName(status.error_code());
  Log(fmt::format("grpc {} {} {}", method, code, request_id));
  Remember(caller, method, code, start, status.error_message(),
           caller != nullptr ? caller->app : "", request_id);
}

void World::Remember(const Caller* caller, std::string request, std::string status,
                     std::chrono::steady_clock::time_point start, std::string_view message,
                     std::string app, std::string request_id) {
  LoggedRequest r;
  const auto now = std::chrono::system_clock::now();
  r.time = TimeUtil::ToString(TimeUtil::MillisecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  if (caller != nullptr) {
    r.caller = caller->email.empty() ? caller->subject : caller->email;
    r.tenant = caller->tenant;
  }
  r.request = std::move(request);
  r.status = std::move(status);
  r.app = std::move(app);
  r.request_id = std::move(request_id);
  // One line of at most 300 bytes, cut where a character begins.
  r.message = text::EscapeLineBreaks(message);
  if (r.message.size() > 300) r.message = text::CutUTF8(std::move(r.message), 300) + "...";
  r.duration_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(recent_mu_);
  recent_.push_back(std::move(r));
  if (recent_.size() > kLoggedRequests) recent_.pop_front();
}

std::vector<LoggedRequest> World::Recent() {
  std::lock_guard<std::mutex> lock(recent_mu_);
  return {recent_.begin(), recent_.end()};
}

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

#include "sandbox/core/world.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "orbelin/v1/iam.pb.h"
#include "sandbox/core/kinds.h"
#include "text/quote.h"
#include "wire/contract.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

// Does not return, and callers rely on it: Identify dereferences the bearer token right after the
// check that refuses a missing one.
void Refuse(grpc::StatusCode code, const std::string& message) {
  throw Refused{grpc::Status(code, message)};
}

json LoadJSON(const std::string& data) {
  json v = json::parse(data, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

json LoadJSON(const Row& row) { return LoadJSON(row.data); }

std::string Now3339() { return TimeUtil::ToString(TimeUtil::GetCurrentTime()); }

google::protobuf::Timestamp Now() {
  return TimeUtil::NanosecondsToTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
}

World::World(const Options& o)
    : opts(o), base((o.tls ? "https://" : "http://") + o.http_address), faults(o.faults) {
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
  PreparePageTokens(*store);
  NoteWhatIsDue();
}

void World::StateReplaced() {
  // The writer's transaction reads again what it keeps whenever another process committed.
  store->Tx([&] { store->SetMeta(kReloadedMeta, store->Meta(kImportedMeta).value_or("")); });
  NoteWhatIsDue();
  requests.Line("the state was replaced; serving it");
}

bool World::ReadsOnly(const std::string& method) {
  return wire::ReadOnly(std::string_view(method).substr(method.find('/') + 1));
}

void World::LogCall(const std::string& method, const grpc::Status& status, const Caller* caller,
                    std::chrono::steady_clock::time_point start, const std::string& request_id) {
  const std::string code = wire::CodeName(status.error_code());
  requests.Line(fmt::format("grpc {} {} {}", method, code, request_id));
  requests.Remember(caller, method, code, start, status.error_message(),
                    caller != nullptr ? caller->app : "", request_id);
}

}  // namespace sandbox

// The sandbox server: gRPC (compute, operations, apps) and HTTP (identity, REST) over one
// store, every call authorised with the same token verification the CLI uses.
#pragma once

#include <optional>
#include <string>

#include "sandbox/options/options.h"

namespace sandbox {

// Where `serve` records the addresses it listens on, in the data folder, while it runs.
inline constexpr const char* kAddressesFile = "addresses";

// Where `serve` records the addresses it bound, kept after it stops: the next start without
// addresses serves there again.
inline constexpr const char* kPortsFile = "ports";

// What `serve` records in the data folder while it runs (kAddressesFile): its addresses as it
// answers ("https://" under --tls; a plaintext HTTP side without a scheme), pid and start
// time. None without a record or for one that does not read as such.
struct ServedRecord {
  std::string grpc, http, started;
  int pid = 0;
};
std::optional<ServedRecord> ReadServed(const std::string& dir);

// opts with the addresses of the server that serves opts.data_dir, when one does and the
// addresses were not given; otherwise opts as they are.
Options WithServedAddresses(Options opts, bool grpc_given, bool http_given);
// The options of the sandbox that serves dir (or of dir's sandbox as it would serve).
Options ServedOptions(const std::string& dir);

// Checks the data folder before anything is written there: a missing one is made (0700) when
// create is set and is an error otherwise ("token" and "principal create" need a sandbox that
// exists); an existing one must hold a sandbox or nothing, and its mode is left as it is.
// Throws orbelin::Error naming the folder.
void OpenDataDir(const std::string& dir, bool create);

// Serves until SIGINT or SIGTERM. Throws orbelin::Error when it cannot start (data directory,
// ports).
void Serve(const Options& opts);

// A fresh access token of a user of the sandbox (by e-mail address), signed with the data
// directory's key. Throws orbelin::Error for an unknown user.
std::string UserToken(const Options& opts, const std::string& email);

// The id of the sandbox user with that e-mail address. Throws orbelin::Error for none.
std::string UserID(const Options& opts, const std::string& email);

struct PrincipalCredentials {
  std::string client_id, secret;
};
// A new service principal of tenant; its secret is kept only as a hash.
PrincipalCredentials CreatePrincipal(const Options& opts, const std::string& tenant,
                                     const std::string& name);

}  // namespace sandbox

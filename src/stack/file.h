// A stack file: an app's SSH keys, firewalls, volumes, instances and floating IPs declared in
// YAML, read and checked before anything is asked of the service. Every refusal names the
// file's line and column ("web.yaml:4:5: unknown key \"sise\""). Variables (${vars.NAME}),
// counts (count: N with {index} in the name), YAML merge keys (<<) and ignored x- keys are
// resolved here, so what follows sees plain resources. The format is docs/stacks.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace stack {

// The tag every resource a stack makes carries, its value the stack's name. Every kind a stack
// declares has tags in the contract.
inline constexpr const char* kMarkTag = "orbelin-stack";
// The floating IP a stack allocates for an instance (floating_ip: true) carries this tag too,
// its value the instance's name: it belongs to the instance, not to the file's floating_ips.
inline constexpr const char* kAddressTag = "orbelin-stack-instance";

// Where a value stood in the file, for the messages of later checks (1-based).
struct Where {
  int line = 0, column = 0;
};

struct Rule {
  std::string direction, protocol, port, remote, action;
  Where at;
};
struct SshKey {
  std::string name;
  std::string public_key;  // the key file's text, read relative to the stack file
  Where at;
};
struct Firewall {
  std::string name;
  std::vector<Rule> rules;
  Where at;
};
struct Volume {
  std::string name;
  int64_t size_gb = 0;
  std::string type;  // empty: the provider's
  Where at;
};
struct Instance {
  std::string name, type, image, region;  // type, image and region have the defaults of
                                          // instance create
  std::string user_data;  // the user data file's text, read relative to the stack file
  std::vector<std::string> ssh_keys, firewalls, volumes;  // by their names in the file
  bool floating_ip = false;
  std::map<std::string, std::string> tags;
  Where at;
};
struct FloatingIp {
  std::string name;
  Where at;
};
// An app service the stack deploys (it never creates or deletes one): by its name or id, with
// the compose file it should run (read relative to the stack file).
struct Service {
  std::string name;
  std::string compose;  // the file's text
  Where at;
};

// What a stack's variables are set to from outside the file, each of a lower precedence than
// the one before it: --var NAME=VALUE, then a --var-file (YAML), then the file's own profiles:
// section for the profile in force, then the variable's default.
struct Inputs {
  std::map<std::string, std::string> vars;  // --var, VALUE as given (a list in YAML: [a, b])
  std::string var_file;                     // empty: none
  std::string profile;                      // the profile in force
};

// A value the stack reports once applied: text holding ${instances.NAME.FIELD} references (NAME
// may hold * to take every instance it matches: web-*), FIELD one of kOutputFields.
struct Output {
  std::string name, expression;
  Where at;
};
inline constexpr const char* kOutputFields[] = {"id",         "name",  "public_ip",
                                                "private_ip", "state", "type"};

// The ${instances.NAME.FIELD} references of an output's expression, where they stand; ok is
// false for one that does not read as such.
struct OutputRef {
  std::string text, instance, field;
  size_t start = 0, size = 0;
  bool ok = false;
};
std::vector<OutputRef> OutputRefs(const std::string& expression);
// Whether name matches pattern, '*' matching any run of characters.
bool GlobMatch(const std::string& pattern, const std::string& name);

// A counted entry of the file: its kind ("instance", "volume") and its name with {index} in it.
// What carries the stack's mark under such a name beyond the count is the count lowered: the plan
// deletes it without --prune.
struct CountedName {
  std::string kind, pattern;
};
// The index a name has under pattern ("web-3" under "web-{index}": 3); 0 for a name it does not
// make.
int64_t IndexIn(const std::string& pattern, const std::string& name);

struct File {
  std::string path;  // as given, for messages
  std::string text;  // the file's bytes as read
  std::string name;  // the stack's name: the mark its resources carry
  std::string app;   // empty: --app, else the current app
  std::vector<SshKey> ssh_keys;
  std::vector<Firewall> firewalls;
  std::vector<Volume> volumes;
  std::vector<Instance> instances;
  std::vector<FloatingIp> floating_ips;
  std::vector<Service> services;
  // Every declared variable's value as used, as YAML text ("5", "web", "[a, b]"): what a saved
  // plan records and applies with.
  std::map<std::string, std::string> vars;
  std::vector<CountedName> counted;
  std::vector<Output> outputs;  // in the file's order
};

// Reads and checks the stack file at path: the YAML itself, the keys and types of every entry,
// the names (present, unique within a kind) and the references between them, and the files it
// names (bounded reads). Throws orbelin::Error "<path>:<line>:<column>: <what>".
// Variables are refused where they stand: undeclared, unset or of the wrong type.
File ReadFile(const std::string& path, const Inputs& inputs = {});
// The same over text, files named in it read relative to dir.
File ParseFile(const std::string& text, const std::string& path, const std::string& dir,
               const Inputs& inputs = {});

}  // namespace stack

// The network groups: SSH keys, firewalls and floating IPs.
#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "cmd/verbs.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Network = NetworkService::Stub;

namespace {

// Printed ahead of the private key in text output; the JSON document carries the key as a field,
// without this line.
constexpr const char* kKeyBanner = "---- PRIVATE KEY (store now, shown once) ----\n";
// Far above any public key; keeps a device or a huge file out of memory.
constexpr size_t kPublicKeyLimit = 1 << 20;

// Refuses an --out path that holds something: anything without force, anything but a regular
// file with it.
void checkKeyOut(const std::string& path, bool force) {
  // lstat looks at the path itself and does not follow a link, so a symbolic link to a regular
  // file fails the S_ISREG test below and is refused too.
  struct stat st;
  // A path that cannot be examined, most often because nothing is there, passes this check;
  // opening the output file is the next step for it.
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    throw orbelin::Error(fmt::format(
        "--out {} exists and is not a regular file; it is never replaced, even with --force",
        path));
  }
  // Reached for a regular file only, so force never overrides the refusal above.
  if (!force) {
    throw orbelin::Error(fmt::format("--out {} already exists; use --force to replace it", path));
  }
}

}  // namespace

// Nothing is sent to the server while the group is built; the calls happen in the callbacks, when
// a command runs. Those callbacks outlive this function, so they hold locals such as line by copy.
// They hold app by reference, so app has to outlive the returned commands.
std::unique_ptr<Command> sshKeyCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // Shared by list and get, so a key reads the same in both.
  const auto line = [](const SshKey& k) {
    return kvLine(k.id(), {{"name", k.name()}, {"type", k.type()}, {"fp", k.fingerprint()}});
  };
  auto list = newCmd("list", "List SSH keys");
  list->example = R"(  orbelin ssh-key list)";
  onCall(app, *list, &Network::ListSshKeys, noFields<ListSshKeysRequest>,
         [&app, line](const ListSshKeysResponse& r) { printLines(app.out, r.keys(), line); });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an SSH key", ExactArgs(1));
  get->example = R"(  orbelin ssh-key get key-1)";
  onCall(app, *get, &Network::GetSshKey, idFromArg<GetSshKeyRequest>,
         [&app, line](const SshKey& k) { app.out << line(k); });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Generate a new SSH key pair (private key printed once)");
  create->example =
      R"(  # The private key is shown once; --out keeps it in a file of mode 0600
  orbelin ssh-key create --name laptop --out laptop.key)";
  {
    auto& f = create->Flags();
    // The flag calls return pointers, and the run callback copies the pointers rather than the
    // values. The text behind them is read when the command runs, after the command line has been
    // parsed; reading it here would give the defaults.
    auto* name = f.String("name", "", "key name (required)");
    auto* type = f.String("type", "ed25519", "key type: ed25519|rsa");
    auto* out_path = f.String("out", "", "write the private key to this file (mode 0600)");
    auto* force = f.Bool("force", false, "replace an existing regular file at --out");
    create->MarkFlagRequired("name");
    create->run = [&app, name, type, out_path, force](Command&, const Args&) {
      // The output format and the client are obtained before the key is requested, so an exception
      // from either leaves no key behind on the server.
      const Output& format = app.format();
      ClientCall c = app.client();
      // The server keeps no copy of the private key, so find out that --out cannot be written
      // before the key exists. An existing key file is another key's only copy: it is kept
      // unless --force says otherwise, and even then only a regular file is replaced (never a
      // device, pipe, socket, directory or symbolic link). The file appears whole with mode
      // 0600 and is never written through a link.
      std::unique_ptr<orbelin::AtomicFile> file;
      // An empty --out means no file: file stays null, and that null is what later selects
      // printing the key instead of committing it.
      if (!out_path->empty()) {
        checkKeyOut(*out_path, *force);
        file = std::make_unique<orbelin::AtomicFile>(*out_path, 0600);
      }
      CreateSshKeyRequest req;
      req.set_name(*name);
      req.set_type(*type);
      // The point of no return: from here the key exists, and this response is the one place its
      // private half can be taken from. Each path below must either print it or commit it to the
      // file.
      const CreateSshKeyResponse resp = c.call(&Network::CreateSshKey, req);
      // The document is the answer, the private key in it unless the file holds it; the text
      // names the key first, so a failure below concerns a key the person has seen.
      format.print(app.out, nullptr, [&] {
        app.out << fmt::format("created {} ({})\n", resp.key().id(), resp.key().fingerprint());
      });
      // Used on two paths: when no --out was given, and when the commit fails. The document form
      // is the whole response, private key included.
      const auto showKey = [&] {
        format.print(
            app.out, [&] { return jsonDocument(resp); },
            [&] { app.out << kKeyBanner + resp.private_key() + "\n"; });
      };
      if (!file) return showKey();
      try {
        // force is passed again because the path may have changed since checkKeyOut looked at it,
        // with a call to the server in between.
        file->Commit(resp.private_key(), *force);
      } catch (const orbelin::Error&) {
        // Writing failed after all: show the key rather than lose the only copy.
        showKey();
        // The error still goes to the caller after the key is shown, so the command does not pass
        // for a success when the file was not written.
        throw;
      }
      // resp is const, so the private key is cleared in a copy. Once the file holds the key, the
      // document must not repeat it on standard output, where it could end up in a log or a pipe.
      CreateSshKeyResponse shown = resp;
      shown.clear_private_key();
      format.print(
          app.out, [&] { return jsonDocument(shown); },
          [&] { app.out << fmt::format("private key written to {}\n", *out_path); });
    };
    // The set is keyed by the command's address, so this has to come before the move below, after
    // which create.get() is null. Moving the unique_ptr does not move the command, so the stored
    // address stays right.
    app.json_commands.insert(create.get());
  }
  cmds.push_back(std::move(create));

  auto import = newCmd("import", "Import an existing public key");
  import->example = R"(  orbelin ssh-key import --name laptop --public-key ~/.ssh/id_ed25519.pub)";
  {
    auto& f = import->Flags();
    auto* name = f.String("name", "", "key name (required)");
    auto* public_key = f.String("public-key", "", "path to the public key file (required)");
    import->MarkFlagRequired("name");
    import->MarkFlagRequired("public-key");
    // onCall takes two callbacks here: the first turns the flags into a request, the second prints
    // the reply. Commands without flags of their own pass noFields or idFromArg as the first.
    onCall(
        app, *import, &Network::ImportSshKey,
        [=](const Args&) {
          ImportSshKeyRequest r;
          r.set_name(*name);
          // The contents of the file are sent, not its path. The limit is 1 << 20 bytes, and
          // shifting it right by 10 gives the 1024 KiB named in the message, so the two cannot
          // drift apart.
          r.set_public_key(orbelin::ReadFile(
              *public_key, kPublicKeyLimit,
              fmt::format("{} is larger than {} KiB", *public_key, kPublicKeyLimit >> 10)));
          return r;
        },
        [&app](const SshKey& k) {
          app.out << fmt::format("imported {} ({})\n", k.id(), k.fingerprint());
        });
  }
  cmds.push_back(std::move(import));

  auto del = newCmd("delete <id>", "Delete an SSH key", ExactArgs(1));
  del->example = R"(  orbelin ssh-key delete key-1 --yes)";
  onOperation(app, *del, &Network::DeleteSshKey, Report::Short, idFromArg<DeleteSshKeyRequest>,
              nullptr);
  // nameOf makes the lookup that tells the question which key is meant; release in floatingIPCmd
  // writes such a lookup by hand because it has more to say. Both helpers need *del, so they come
  // before the move.
  askFirst(app, *del, "Delete SSH key", nameOf(&Network::GetSshKey));
  cmds.push_back(std::move(del));

  return newGroup("ssh-key", "Manage SSH key pairs", {"ssh-keys", "key"}, std::move(cmds));
}

namespace {

// The words a rule's fixed parts take, for add-rule's flags and create's --rule alike.
const std::vector<std::string> kDirections = {"in", "out"};
// The order matters to readers: parseRule lists the words in this order when it refuses one. The
// help text of add-rule's flags spells the same words out by hand, so a new word has to be added
// there as well.
const std::vector<std::string> kProtocols = {"tcp", "udp", "icmp", "any"};
const std::vector<std::string> kActions = {"accept", "drop"};

// DIRECTION:PROTOCOL:PORT:REMOTE:ACTION. REMOTE may hold colons (an IPv6 range): it is what
// lies between the third colon and the last one. PORT may be empty (icmp).
FirewallRule parseRule(const std::string& spec) {
  // Returns the error instead of throwing it, so that each use reads as a throw and visibly ends
  // the path. Quoting the whole spec shows which of several --rule flags was wrong.
  const auto fail = [&spec](const std::string& why) {
    return orbelin::Error(fmt::format("--rule {}: {}", text::Quote(spec), why));
  };
  std::vector<std::string> parts;
  size_t from = 0;
  // Cuts off the first three fields and leaves from just past the third colon. If a colon is
  // missing the loop stops early, and the short parts list is caught below.
  for (int i = 0; i < 3; ++i) {
    const size_t colon = spec.find(':', from);
    if (colon == std::string::npos) break;
    parts.push_back(spec.substr(from, colon - from));
    from = colon + 1;
  }
  const size_t last = spec.rfind(':');
  // With exactly three colons, as in in:tcp:443:accept, the last colon is also the third one, so
  // last is from - 1 and the spec is refused for want of an action. This test also keeps last -
  // from below from wrapping around, as both are unsigned.
  if (parts.size() < 3 || last == std::string::npos || last < from) {
    throw fail("want DIRECTION:PROTOCOL:PORT:REMOTE:ACTION, e.g. in:tcp:443:0.0.0.0/0:accept");
  }
  // For in:tcp:443:fd00::/8:accept, from points at the f and last at the colon before accept, so
  // the remote is fd00::/8 with its own colons intact and the action is accept.
  parts.push_back(spec.substr(from, last - from));
  parts.push_back(spec.substr(last + 1));
  // The match is exact, so TCP is refused where tcp is taken. what goes into the message as the
  // name of the field.
  const auto check = [&](const std::string& value, const char* what,
                         const std::vector<std::string>& words) {
    if (std::find(words.begin(), words.end(), value) != words.end()) return;
    std::string list;
    for (size_t i = 0; i < words.size(); ++i) {
      // Puts " or " before the final word and commas between the earlier ones: two words give "in
      // or out", four give "tcp, udp, icmp or any".
      list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    throw fail(fmt::format("{} must be {}", what, list));
  };
  check(parts[0], "the direction", kDirections);
  check(parts[1], "the protocol", kProtocols);
  check(parts[4], "the action", kActions);
  // Two colons side by side, as in in:tcp:22::accept, make last equal to from. That passes the
  // colon test above with an empty remote, so it needs its own refusal.
  if (parts[3].empty()) throw fail("the remote range is empty");
  FirewallRule rule;
  rule.set_direction(parts[0]);
  rule.set_protocol(parts[1]);
  rule.set_port_range(parts[2]);
  rule.set_remote(parts[3]);
  rule.set_action(parts[4]);
  return rule;
}

}  // namespace

// Commands that make one call go through onCall or onOperation. create and add-rule set run
// themselves because they need several calls or checks in between, so they also have to do what
// the helpers would: limit the client, report the operation and register in json_commands.
std::unique_ptr<Command> firewallCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  const auto line = [](const Firewall& fw) {
    // Shows the number of rules, not the rules themselves; get prints those beneath this same
    // line.
    return kvLine(fw.id(), {{"name", fw.name()}, {"rules", std::to_string(fw.rules_size())}},
                  fw.is_default() ? " (default)" : "");
  };
  auto list = newCmd("list", "List firewalls");
  list->example = R"(  orbelin firewall list)";
  onCall(
      app, *list, &Network::ListFirewalls, noFields<ListFirewallsRequest>,
      [&app, line](const ListFirewallsResponse& r) { printLines(app.out, r.firewalls(), line); });
  cmds.push_back(std::move(list));

  // The list's line, then one line per rule in the order the server applies them.
  auto get = newCmd("get <id>", "Show a firewall and its rules", ExactArgs(1));
  get->example = R"(  orbelin firewall get fw-1)";
  onCall(app, *get, &Network::GetFirewall, idFromArg<GetFirewallRequest>,
         [&app, line](const Firewall& fw) {
           app.out << line(fw);
           printLines(app.out, fw.rules(), [](const FirewallRule& r) {
             // Rows for tools keep the description as a column of its own even when it is empty,
             // so the column count does not vary. The form for people indents the rule under its
             // firewall, puts a dash for an empty port and leaves out an empty description.
             if (tsvRows()) {
               return wordsLine(r.direction(), {r.protocol(), r.port_range(), r.remote(),
                                                r.action(), r.description()});
             }
             return fmt::format("  {} {} {} {} {}{}\n", r.direction(), r.protocol(),
                                dash(r.port_range()), r.remote(), r.action(),
                                r.description().empty() ? "" : "  " + r.description());
           });
         });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Create a firewall");
  create->example =
      R"(  orbelin firewall create --name web --description "public web traffic" --wait
  # With its rules (DIRECTION:PROTOCOL:PORT:REMOTE:ACTION), attached to an instance
  orbelin firewall create --name edge --rule in:tcp:443:0.0.0.0/0:accept --rule in:tcp:80:0.0.0.0/0:accept --instance i-1 --wait)";
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "firewall name (required)");
    auto* description = f.String("description", "", "description");
    auto* rules = f.StringArray(
        "rule", {},
        "a rule as add-rule's flags in their order, DIRECTION:PROTOCOL:PORT:REMOTE:ACTION, e.g. "
        "in:tcp:443:0.0.0.0/0:accept (repeatable)");
    f.Lookup("rule")->value_name = "spec";
    auto* instances = f.StringArray("instance", {},
                                    "instance `id` to attach it to once created (repeatable; "
                                    "needs --wait)");
    create->MarkFlagRequired("name");
    // flags holds pointers to the parsed values, such as wait, so it can be copied into the
    // callback now and read when the command runs.
    const WaitFlags flags = addWaitFlags(*create, kWaitForCompletion);
    app.json_commands.insert(create.get());
    create->run = [=, &app](Command& self, const Args& a) {
      // Attaching has to follow the end of the creation, and without --wait the command would
      // return before that. Checking first means a refused command line creates nothing.
      if (!instances->empty() && !*flags.wait) {
        throw orbelin::Error("--instance attaches the firewall once it is created: add --wait");
      }
      const Output& format = app.format();
      CreateFirewallRequest req;
      req.set_name(*name);
      req.set_description(*description);
      // Rules are added in the order of the --rule flags. parseRule throws on a bad one, and as no
      // call has been made yet, one bad rule among several leaves no half-made firewall.
      for (const std::string& spec : *rules) *req.add_rules() = parseRule(spec);
      ClientCall c = app.client();
      // Set on the client before its first call, so that the creation and what follows it come
      // under the same limit.
      flags.Limit(self, c);
      // Has to come after the last field of req is set and before the request is sent.
      checkText(self, a, req);
      const Operation op = c.call(&Network::CreateFirewall, req);
      // With nothing to attach, the creation is reported like any other operation, whether or not
      // --wait was given. Past this point --wait is known to be set.
      if (instances->empty()) {
        reportStarted(app, format, c, op, Report::WithResource, *flags.wait);
        return;
      }
      // The operation already names the firewall it is creating, so the steps can be prepared
      // before the creation has finished.
      const std::string fw = op.resource_id();
      std::vector<FollowUp> steps;
      for (const std::string& in : *instances) {
        // Each step has a label, the command line that would do the same by hand, and the call
        // itself. For firewall fw-9 and instance i-1 the command line is "orbelin firewall attach
        // fw-9 --instance i-1 --wait". The callbacks copy fw and in, because they run after this
        // loop has ended.
        steps.push_back(
            {"attach to " + in,
             [=] { return fmt::format("orbelin firewall attach {} --instance {} --wait", fw, in); },
             [=](const ClientCall& call) {
               AttachFirewallRequest r;
               r.set_id(fw);
               r.set_instance_id(in);
               return call.call(&Network::AttachFirewall, r);
             }});
      }
      followUp(app, format, c, op, Report::WithResource, std::move(steps));
      // Where the output must be one document, the firewall is read again after the steps, because
      // the operation does not carry its rules. The text callback is null, as this part has
      // nothing to add for people.
      if (format.oneDocument()) {
        GetFirewallRequest get;
        get.set_id(fw);
        const Firewall made = c.call(&Network::GetFirewall, get);
        format.print(
            app.out, [&] { return jsonDocument(made); }, nullptr);
      }
    };
  }
  cmds.push_back(std::move(create));

  auto add_rule = newCmd("add-rule <firewall-id>", "Append a rule to a firewall", ExactArgs(1));
  add_rule->example =
      R"(  # SSH from one network
  orbelin firewall add-rule fw-1 --port 22 --remote 192.0.2.0/24 --wait)";
  {
    auto& f = add_rule->Flags();
    auto* direction = f.Choice("direction", "in", kDirections, "in|out");
    auto* protocol = f.Choice("protocol", "tcp", kProtocols, "tcp|udp|icmp|any");
    auto* port = f.String("port", "", "port or range, e.g. 22 or 80-90");
    auto* remote = f.String("remote", "0.0.0.0/0", "CIDR or group id");
    auto* action = f.Choice("action", "accept", kActions, "accept|drop");
    const WaitFlags flags = addWaitFlags(*add_rule, kWaitForCompletion);
    bool* wait = flags.wait;
    // The contract replaces the whole rule list: read it, then send it back with the new rule
    // last. A change made by someone else in between is lost; the contract has no version.
    add_rule->run = [=, &app](Command& self, const Args& a) {
      const Output& format = app.format();
      ClientCall c = app.client();
      // Placed before the read, so that the limit covers both calls and the wait, not just the
      // update.
      flags.Limit(self, c);
      GetFirewallRequest get;
      get.set_id(a[0]);
      const Firewall fw = c.call(&Network::GetFirewall, get);
      UpdateFirewallRulesRequest req;
      req.set_id(a[0]);
      *req.mutable_rules() = fw.rules();
      // add_rules appends, so the rules just copied keep their order and their descriptions. The
      // new rule gets no description, as there is no flag for one.
      FirewallRule* rule = req.add_rules();
      rule->set_direction(*direction);
      rule->set_protocol(*protocol);
      rule->set_port_range(*port);
      rule->set_remote(*remote);
      rule->set_action(*action);
      const Operation op = c.call(&Network::UpdateFirewallRules, req);
      reportStarted(app, format, c, op, Report::Short, *wait);
    };
  }
  app.json_commands.insert(add_rule.get());
  cmds.push_back(std::move(add_rule));

  auto attach = newCmd("attach <firewall-id>", "Attach a firewall to an instance", ExactArgs(1));
  attach->example = R"(  orbelin firewall attach fw-1 --instance i-3 --wait)";
  {
    auto* instance = attach->Flags().String("instance", "", "instance id (required)");
    attach->MarkFlagRequired("instance");
    // onOperation is for calls that answer with an Operation. Report::Short is used where the
    // person already named the resource; the commands that make a new one use
    // Report::WithResource, so that the result can be shown.
    onOperation(
        app, *attach, &Network::AttachFirewall, Report::Short,
        [=](const Args& a) {
          AttachFirewallRequest r;
          r.set_id(a[0]);
          r.set_instance_id(*instance);
          return r;
        },
        kWaitForCompletion);
  }
  cmds.push_back(std::move(attach));

  auto detach = newCmd("detach <firewall-id>", "Detach a firewall from an instance", ExactArgs(1));
  detach->example = R"(  orbelin firewall detach fw-1 --instance i-3 --wait)";
  {
    auto* instance = detach->Flags().String("instance", "", "instance id (required)");
    detach->MarkFlagRequired("instance");
    // The request names the instance as well as the firewall, since one firewall can be attached
    // to several instances, as create's repeatable --instance shows.
    onOperation(
        app, *detach, &Network::DetachFirewall, Report::Short,
        [=](const Args& a) {
          DetachFirewallRequest r;
          r.set_id(a[0]);
          r.set_instance_id(*instance);
          return r;
        },
        kWaitForCompletion);
  }
  cmds.push_back(std::move(detach));

  auto del = newCmd("delete <id>", "Delete a firewall", ExactArgs(1));
  del->example = R"(  orbelin firewall delete fw-1 --yes)";
  onOperation(app, *del, &Network::DeleteFirewall, Report::Short, idFromArg<DeleteFirewallRequest>,
              nullptr);
  askFirst(app, *del, "Delete firewall", nameOf(&Network::GetFirewall));
  cmds.push_back(std::move(del));

  return newGroup("firewall", "Manage security groups / firewalls", {"firewalls", "sg"},
                  std::move(cmds));
}

// Follows the same pattern as the other two groups. An address is taken with allocate, tied to an
// instance with associate, freed from it with disassociate and given up with release.
std::unique_ptr<Command> floatingIPCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  const auto line = [](const FloatingIp& ip) {
    return kvLine(ip.id(),
                  {{"addr", ip.address()}, {"type", ip.type()}, {"attached", ip.attached_to()}});
  };
  auto list = newCmd("list", "List floating IPs");
  list->example = R"(  orbelin floating-ip list)";
  onCall(app, *list, &Network::ListFloatingIps, noFields<ListFloatingIpsRequest>,
         [&app, line](const ListFloatingIpsResponse& r) { printLines(app.out, r.ips(), line); });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a floating IP", ExactArgs(1));
  get->example = R"(  orbelin floating-ip get fip-1)";
  onCall(app, *get, &Network::GetFloatingIp, idFromArg<GetFloatingIpRequest>,
         [&app](const FloatingIp& ip) {
           // Has its own fields instead of sharing a line with list: name, region and reverse DNS
           // are left out there to keep the rows short.
           app.out << kvLine(ip.id(), {{"name", ip.name()},
                                       {"addr", ip.address()},
                                       {"type", ip.type()},
                                       {"region", ip.region()},
                                       {"attached", ip.attached_to()},
                                       {"rdns", ip.reverse_dns()}});
         });
  cmds.push_back(std::move(get));

  auto rdns = newCmd("rdns <id> <name>", "Set the reverse DNS name of a floating IP", ExactArgs(2));
  rdns->example = R"(  orbelin floating-ip rdns fip-1 www.example.com)";
  // Takes two positional arguments, so idFromArg is not enough; ExactArgs(2) is what makes reading
  // a[1] valid.
  onOperation(
      app, *rdns, &Network::UpdateReverseDns, Report::Short,
      [](const Args& a) {
        UpdateReverseDnsRequest r;
        r.set_id(a[0]);
        r.set_reverse_dns(a[1]);
        return r;
      },
      kWaitForCompletion);
  cmds.push_back(std::move(rdns));

  auto allocate = newCmd("allocate", "Allocate a floating IP");
  allocate->example = R"(  orbelin floating-ip allocate --wait)";
  {
    auto* name = allocate->Flags().String("name", "", "name");
    auto* type = allocate->Flags().String("type", "ipv4", "ipv4|ipv6");
    // There is no id to pass, since the address does not exist yet; the resource in the report is
    // how the person learns what was allocated.
    onOperation(
        app, *allocate, &Network::AllocateFloatingIp, Report::WithResource,
        [=](const Args&) {
          AllocateFloatingIpRequest r;
          r.set_name(*name);
          r.set_type(*type);
          return r;
        },
        kWaitForCompletion);
  }
  cmds.push_back(std::move(allocate));

  auto associate = newCmd("associate <id>", "Associate a floating IP to an instance", ExactArgs(1));
  associate->example = R"(  orbelin floating-ip associate fip-1 --instance i-1 --wait)";
  {
    auto* instance = associate->Flags().String("instance", "", "instance id (required)");
    associate->MarkFlagRequired("instance");
    onOperation(
        app, *associate, &Network::AssociateFloatingIp, Report::Short,
        [=](const Args& a) {
          AssociateFloatingIpRequest r;
          r.set_id(a[0]);
          r.set_instance_id(*instance);
          return r;
        },
        kWaitForCompletion);
  }
  cmds.push_back(std::move(associate));

  auto disassociate = newCmd("disassociate <id>", "Disassociate a floating IP", ExactArgs(1));
  disassociate->example = R"(  orbelin floating-ip disassociate fip-1 --wait)";
  // The id alone is enough here, unlike firewall detach: a floating IP has a single attached_to,
  // so there is no choice of instance to make.
  onOperation(app, *disassociate, &Network::DisassociateFloatingIp, Report::Short,
              idFromArg<DisassociateFloatingIpRequest>, kWaitForCompletion);
  cmds.push_back(std::move(disassociate));

  auto release = newCmd("release <id>", "Release a floating IP", ExactArgs(1));
  release->example = R"(  orbelin floating-ip release fip-1 --yes)";
  onOperation(app, *release, &Network::ReleaseFloatingIp, Report::Short,
              idFromArg<ReleaseFloatingIpRequest>, nullptr);
  // Runs before the release, to describe what would be lost. It costs an extra call, but an
  // address in use can then be pointed out while the person can still say no.
  askFirst(app, *release, "Release floating IP", [](const ClientCall& c, const std::string& id) {
    GetFloatingIpRequest get;
    get.set_id(id);
    const FloatingIp ip = c.call(&Network::GetFloatingIp, get);
    // A floating IP may have no name, so the address stands in for it. If it is attached to i-1,
    // the question also says "it is taken from instance i-1"; if it is attached to nothing, the
    // consequences stay empty.
    About about{ip.name().empty() ? ip.address() : ip.name(), {}};
    if (!ip.attached_to().empty()) {
      about.consequences.push_back(fmt::format("it is taken from instance {}", ip.attached_to()));
    }
    return about;
  });
  cmds.push_back(std::move(release));

  return newGroup("floating-ip", "Manage floating / elastic IPs", {"floating-ips", "fip"},
                  std::move(cmds));
}

}  // namespace cmd

// The firewall group: firewalls, their rules, and the instances they guard.

#include <algorithm>
#include <functional>

#include "cmd/kit/verbs.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "text/controls.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Network = NetworkService::Stub;

namespace {

// The words a rule's fixed parts take, for add-rule's flags and create's --rule alike.
const std::vector<std::string> kDirections = {"in", "out"};
// Both parseRule and the --protocol flag check against this list, so a word added here is accepted
// by both. The flag's help text spells the words out again, and parseRule names tcp and udp itself
// when it asks for a port, so those two places need a look as well.
const std::vector<std::string> kProtocols = {"tcp", "udp", "icmp", "any"};
const std::vector<std::string> kActions = {"accept", "drop"};

// DIRECTION:PROTOCOL:PORT:REMOTE:ACTION. REMOTE may hold colons (an IPv6 range): it is what
// lies between the third colon and the last one. PORT may be empty (icmp).
FirewallRule parseRule(const std::string& spec) {
  // Returns the error instead of throwing it, so that callers write "throw fail(...)" and the end
  // of the control flow is visible where it happens. The message repeats the whole spec, quoted,
  // because --rule can be given several times and the user must see which one is meant.
  const auto fail = [&spec](const std::string& why) {
    return orbelin::Error(fmt::format("--rule {}: {}", text::Quote(spec), why));
  };
  std::vector<std::string> parts;
  size_t from = 0;
  // Cuts off the first three parts only, which leaves the colons of the remote range alone. With
  // "in:tcp:443:::/0:accept" the loop yields "in", "tcp" and "443", and from then points at
  // "::/0:accept". Fewer than three colons end the loop early and leave parts short, which the
  // length test below catches.
  for (int i = 0; i < 3; ++i) {
    const size_t colon = spec.find(':', from);
    if (colon == std::string::npos) break;
    parts.push_back(spec.substr(from, colon - from));
    from = colon + 1;
  }
  const size_t last = spec.rfind(':');
  // The test last < from finds a spec with exactly three colons: in "in:tcp:443:accept" the last
  // colon is the third one, at 10, while from is already 11. Without it, the subtraction last -
  // from below would wrap around. An empty remote, as in "in:tcp:443::accept", has last equal to
  // from and passes here; it is refused further down.
  if (parts.size() < 3 || last == std::string::npos || last < from) {
    throw fail("want DIRECTION:PROTOCOL:PORT:REMOTE:ACTION, e.g. in:tcp:443:0.0.0.0/0:accept");
  }
  // From here on parts has exactly five entries, with the remote at index 3 and the action at
  // index 4, and the checks below rely on those positions.
  parts.push_back(spec.substr(from, last - from));
  parts.push_back(spec.substr(last + 1));
  // Compares the whole word, case included, so "TCP" is refused. The words are joined for the
  // message with " or " before the last one: "in or out" for two, "tcp, udp, icmp or any" for
  // four.
  const auto check = [&](const std::string& value, const char* what,
                         const std::vector<std::string>& words) {
    if (std::find(words.begin(), words.end(), value) != words.end()) return;
    std::string list;
    for (size_t i = 0; i < words.size(); ++i) {
      list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    throw fail(fmt::format("{} must be {}", what, list));
  };
  check(parts[0], "the direction", kDirections);
  check(parts[1], "the protocol", kProtocols);
  check(parts[4], "the action", kActions);
  if (parts[3].empty()) throw fail("the remote range is empty");
  // A forgotten port must not open every port: that is spelled out.
  if ((parts[1] == "tcp" || parts[1] == "udp") && parts[2].empty()) {
    throw fail("a tcp or udp rule needs a port or range (1-65535 for every port)");
  }
  // The spec has no place for a description, so the rule leaves here with that field empty. The
  // port and the remote are passed on as typed; beyond the tests for emptiness their form is not
  // examined here.
  FirewallRule rule;
  rule.set_direction(parts[0]);
  rule.set_protocol(parts[1]);
  rule.set_port_range(parts[2]);
  rule.set_remote(parts[3]);
  rule.set_action(parts[4]);
  return rule;
}

// A rule as get shows it: "in tcp 443 0.0.0.0/0 accept".
std::string ruleText(const FirewallRule& r) {
  // The five parts stand in the order of a --rule spec, so a user can compare the two. The port
  // goes through dash for the rules that have none, such as icmp.
  return fmt::format("{} {} {} {} {}", r.direction(), r.protocol(), dash(r.port_range()),
                     r.remote(), r.action());
}

// The description is left out of the comparison, since neither the flags nor a spec can give one;
// a described rule can therefore still be removed by its five parts. Values are compared as text:
// port "80" does not match "80-80", even though both cover the same port.
bool sameRule(const FirewallRule& a, const FirewallRule& b) {
  return a.direction() == b.direction() && a.protocol() == b.protocol() &&
         a.port_range() == b.port_range() && a.remote() == b.remote() && a.action() == b.action();
}

// add-rule's flags, which remove-rule takes as well: a rule by its parts.
struct RuleFlags {
  // Pointers handed out by the flag set when the flags are defined. A copy of this struct, such as
  // the one a run callback captures, points at the same values and so sees what was parsed later.
  std::string *direction, *protocol, *port, *remote, *action;
  explicit RuleFlags(Command& cmd) {
    auto& f = cmd.Flags();
    direction = f.Choice("direction", "in", kDirections, "in|out");
    protocol = f.Choice("protocol", "tcp", kProtocols, "tcp|udp|icmp|any");
    port = f.String("port", "", "port or range, e.g. 22 or 80-90");
    remote = f.String("remote", "0.0.0.0/0", "CIDR or group id");
    action = f.Choice("action", "accept", kActions, "accept|drop");
  }
  // Reads the flags at the moment of the call, so it belongs in a run callback; called while the
  // command is being built, it would return the defaults.
  FirewallRule Rule() const {
    FirewallRule rule;
    rule.set_direction(*direction);
    rule.set_protocol(*protocol);
    rule.set_port_range(*port);
    rule.set_remote(*remote);
    rule.set_action(*action);
    return rule;
  }
};

// Reads the firewall, then sends back the rules change(fw, req) puts in req: the contract
// replaces the whole rule list and has no version, so a change made by someone else in between
// is lost.
void changeRules(App& app, Command& self, const WaitFlags& flags, const std::string& id,
                 const std::function<void(const Firewall&, UpdateFirewallRulesRequest&)>& change) {
  const Output& format = app.format();
  ClientCall c = app.client();
  // The limit is set before the first call, so the read and the write both go through the client
  // it was applied to.
  flags.Limit(self, c);
  GetFirewallRequest get;
  get.set_id(id);
  const Firewall fw = c.call(&Network::GetFirewall, get);
  UpdateFirewallRulesRequest req;
  req.set_id(id);
  // req holds only the id at this point, so the callback has to add every rule that is to stay,
  // not just the changed one. If it throws, as remove-rule does when nothing matches, the update
  // is never sent and the firewall keeps its rules.
  change(fw, req);
  reportStarted(app, format, c, c.call(&Network::UpdateFirewallRules, req), Report::Short,
                *flags.wait);
}

}  // namespace

// Most verbs here pass a method and a request builder to onCall or onOperation. The create,
// add-rule and remove-rule verbs set run themselves, because they make more than one call or have
// to look at the current rules first.
std::unique_ptr<Command> firewallCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // Shared by list and get, so that a firewall looks the same in both, with the default one
  // marked. The printers capture it by value: they run after this function has returned, when the
  // local variable is gone.
  const auto line = [](const Firewall& fw, const Rows& rows) {
    return rows.kvLine(fw.id(), wire::FirewallColumns(), fw, fw.is_default() ? " (default)" : "");
  };
  auto list = newCmd("list", "List firewalls");
  list->example = R"(  orbelin firewall list)";
  const ColumnFlags columns = addColumnFlags(*list);
  onCall(app, *list, &Network::ListFirewalls, noFields<ListFirewallsRequest>,
         [&app, line, columns](const ListFirewallsResponse& r, const Rows& rows) {
           printListed(app, rows, columns, r.firewalls(), wire::FirewallColumns(), line);
         });
  cmds.push_back(std::move(list));

  // The list's line, then one line per rule in the order the server applies them.
  auto get = newCmd("get <id>", "Show a firewall and its rules", ExactArgs(1));
  get->example = R"(  orbelin firewall get fw-1)";
  onCall(app, *get, &Network::GetFirewall, idFromArg<GetFirewallRequest>,
         [&app, line](const Firewall& fw, const Rows& rows) {
           app.out << line(fw, rows);
           printLines(app.out, fw.rules(), [&rows](const FirewallRule& r) {
             if (rows.cells()) {
               return rows.wordsLine(r.direction(), {r.protocol(), r.port_range(), r.remote(),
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
    // Has to follow the definition above, since Lookup finds the flag by its name.
    f.Lookup("rule")->value_name = "spec";
    auto* instances = f.StringArray("instance", {},
                                    "instance `id` to attach it to once created (repeatable; "
                                    "needs --wait)");
    create->MarkFlagRequired("name");
    const WaitFlags flags = addWaitFlags(*create, kWaitForCompletion);
    // The flag pointers are copied into the callback, which outlives this function. app is named
    // separately because a plain [=] would copy the object behind the reference.
    create->run = [=, &app](Command& self, const Args& a) {
      // Tested before anything is sent, so a forgotten --wait does not leave a firewall behind
      // that guards nothing. Without --instance the flag stays optional.
      if (!instances->empty() && !*flags.wait) {
        throw orbelin::Error("--instance attaches the firewall once it is created: add --wait");
      }
      const Output& format = app.format();
      CreateFirewallRequest req;
      req.set_name(*name);
      req.set_description(*description);
      // parseRule throws on the first bad spec. As this happens before the client is even fetched,
      // no firewall is created from a list that is only partly valid.
      for (const std::string& spec : *rules) *req.add_rules() = parseRule(spec);
      ClientCall c = app.client();
      flags.Limit(self, c);
      checkText(self, a, req);
      const Operation op = c.call(&Network::CreateFirewall, req);
      // With nothing to attach, the create is reported like a plain operation and the work ends
      // here. The steps below are needed only when there are instances.
      if (instances->empty()) {
        reportStarted(app, format, c, op, Report::WithResource, *flags.wait);
        return;
      }
      // The id comes from the operation, so it is known before the firewall is ready. The step
      // callbacks copy it, together with the loop's instance id, because followUp uses them after
      // the loop is over.
      const std::string fw = op.resource_id();
      std::vector<FollowUp> steps;
      for (const std::string& in : *instances) {
        // A step has a label, a function that gives the same action as a command line, and a
        // function that performs it. For fw-1 and i-1 the command reads "orbelin firewall attach
        // fw-1 --instance i-1 --wait"; the ids are quoted for the shell so that it can be pasted.
        steps.push_back({"attach to " + in,
                         [=] {
                           return fmt::format("orbelin firewall attach {} --instance {} --wait",
                                              text::ShellWord(fw), text::ShellWord(in));
                         },
                         [=](const ClientCall& call) {
                           AttachFirewallRequest r;
                           r.set_id(fw);
                           r.set_instance_id(in);
                           return call.call(&Network::AttachFirewall, r);
                         }});
      }
      followUp(app, format, c, op, Report::WithResource, std::move(steps));
      // The firewall is read again after the attach steps, so the document shows it as it ends up
      // and not as it was created. The text printer is nullptr because this branch is entered for
      // one-document output only.
      if (format.oneDocument()) {
        GetFirewallRequest get;
        get.set_id(fw);
        const Firewall made = c.call(&Network::GetFirewall, get);
        format.print(
            app.out, [&](Fields fields) { return jsonDocument(made, fields); }, nullptr);
      }
    };
  }
  cmds.push_back(std::move(create));

  auto add_rule = newCmd("add-rule <firewall-id>", "Append a rule to a firewall", ExactArgs(1));
  add_rule->example =
      R"(  # SSH from one network
  orbelin firewall add-rule fw-1 --port 22 --remote 192.0.2.0/24 --wait)";
  {
    const RuleFlags rule(*add_rule);
    const WaitFlags flags = addWaitFlags(*add_rule, kWaitForCompletion);
    // The rules as they are, with the new one last.
    add_rule->run = [=, &app](Command& self, const Args& a) {
      // The inner callback may capture by reference, since changeRules calls it before returning.
      // The outer one may not, as it is stored in the command.
      changeRules(app, self, flags, a[0], [&](const Firewall& fw, UpdateFirewallRulesRequest& req) {
        *req.mutable_rules() = fw.rules();
        *req.add_rules() = rule.Rule();
      });
    };
  }
  cmds.push_back(std::move(add_rule));

  auto remove_rule =
      newCmd("remove-rule <firewall-id>", "Remove one rule from a firewall", ExactArgs(1));
  remove_rule->example =
      R"(  # The rule as add-rule made it (or as --rule in:tcp:22:192.0.2.0/24:accept)
  orbelin firewall remove-rule fw-1 --port 22 --remote 192.0.2.0/24 --wait)";
  {
    const RuleFlags parts(*remove_rule);
    auto* spec = remove_rule->Flags().String(
        "rule", "", "the rule as DIRECTION:PROTOCOL:PORT:REMOTE:ACTION, instead of its flags");
    remove_rule->Flags().Lookup("rule")->value_name = "spec";
    const WaitFlags flags = addWaitFlags(*remove_rule, kWaitForCompletion);
    // The rules as they are without the one rule (its first match).
    remove_rule->run = [=, &app](Command& self, const Args& a) {
      // The rule flags have defaults, so --direction reads "in" even if nobody typed it, and the
      // values alone cannot show a conflict. Given tells typed flags from defaults: "--rule ...
      // --port 22" is refused with "not --port too", while --rule alone passes.
      const Given given(self);
      for (const char* part : {"direction", "protocol", "port", "remote", "action"}) {
        if (given("rule") && given(part)) {
          throw orbelin::Error(
              fmt::format("give the rule as --rule or as its flags, not --{} too", part));
        }
      }
      // The rule is settled before changeRules makes its first call, so a malformed spec fails
      // without reaching the server.
      const FirewallRule rule = given("rule") ? parseRule(*spec) : parts.Rule();
      changeRules(app, self, flags, a[0], [&](const Firewall& fw, UpdateFirewallRulesRequest& req) {
        bool removed = false;
        for (const FirewallRule& r : fw.rules()) {
          // The removed flag limits the match to one: from the rules A, B, A, removing A leaves B,
          // A. The rest are copied over whole, in their order and with their descriptions.
          if (!removed && sameRule(r, rule)) {
            removed = true;
            continue;
          }
          *req.add_rules() = r;
        }
        // Throwing here keeps changeRules from sending the unchanged list back as if something had
        // been removed. The message lists what the firewall does have, or "it has none", so the
        // user can see which part differs.
        if (!removed) {
          std::string rules;
          // These texts come from the server and go into a message of several lines, so control
          // characters are escaped one rule at a time; the line breaks added here stay real.
          for (const FirewallRule& r : fw.rules())
            rules += "\n  " + text::EscapeControls(ruleText(r));
          throw orbelin::Error(fmt::format("firewall {} has no rule {}; {}", fw.id(),
                                           ruleText(rule),
                                           rules.empty() ? "it has none" : "its rules:" + rules));
        }
      });
    };
  }
  cmds.push_back(std::move(remove_rule));

  auto set_rules =
      newCmd("set-rules <firewall-id>", "Replace every rule of a firewall", ExactArgs(1));
  set_rules->example =
      R"(  orbelin firewall set-rules fw-1 --rule in:tcp:443:0.0.0.0/0:accept --rule in:tcp:22:10.0.0.0/8:accept --yes --wait
  # No rule at all
  orbelin firewall set-rules fw-1 --yes)";
  {
    // No --rule at all is valid input and leads to an empty request list, which clears the
    // firewall.
    auto* rules = set_rules->Flags().StringArray(
        "rule", {}, "a rule as DIRECTION:PROTOCOL:PORT:REMOTE:ACTION (repeatable; none: no rule)");
    set_rules->Flags().Lookup("rule")->value_name = "spec";
    // Unlike add-rule, this does not read the current rules: the request is built from the flags
    // alone. A bad spec makes the builder throw, so no request comes out of it.
    onOperation(
        app, *set_rules, &Network::UpdateFirewallRules, Report::Short,
        [=](const Args& a) {
          UpdateFirewallRulesRequest req;
          req.set_id(a[0]);
          for (const std::string& r : *rules) *req.add_rules() = parseRule(r);
          return req;
        },
        kWaitForCompletion);
    // The question names the firewall by means of GetFirewall, since the user typed only an id. It
    // comes after onOperation, once the command has been set up.
    askFirst(app, *set_rules, "Replace every rule of firewall", nameOf(&Network::GetFirewall));
  }
  cmds.push_back(std::move(set_rules));

  auto attach = newCmd("attach <firewall-id>", "Attach a firewall to an instance", ExactArgs(1));
  attach->example = R"(  orbelin firewall attach fw-1 --instance i-3 --wait)";
  // The --instance flag in the example is not defined in this function: idAndInstance receives the
  // command and returns the request builder that goes with it.
  onOperation(app, *attach, &Network::AttachFirewall, Report::Short,
              idAndInstance<AttachFirewallRequest>(*attach), kWaitForCompletion);
  cmds.push_back(std::move(attach));

  auto detach = newCmd("detach <firewall-id>", "Detach a firewall from an instance", ExactArgs(1));
  detach->example = R"(  orbelin firewall detach fw-1 --instance i-3 --wait)";
  onOperation(app, *detach, &Network::DetachFirewall, Report::Short,
              idAndInstance<DetachFirewallRequest>(*detach), kWaitForCompletion);
  cmds.push_back(std::move(detach));

  auto del = newCmd("delete <id>", "Delete a firewall", ExactArgs(1));
  del->example = R"(  orbelin firewall delete fw-1 --yes --wait)";
  onOperation(app, *del, &Network::DeleteFirewall, Report::Short, idFromArg<DeleteFirewallRequest>,
              kWaitHelp);
  askFirst(app, *del, "Delete firewall", nameOf(&Network::GetFirewall));
  cmds.push_back(std::move(del));

  // The names in braces are alternatives for the group, so "orbelin sg list" reaches the same
  // verbs.
  return newGroup("firewall", "Manage security groups / firewalls", {"firewalls", "sg"},
                  std::move(cmds));
}

}  // namespace cmd

// The instance group: compute instances through the compute service.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/kit/verbs.h"
#include "orbelin/v1/compute.grpc.pb.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "orbelin/v1/operations.grpc.pb.h"
#include "orbelin/v1/storage.grpc.pb.h"
#include "text/quote.h"
#include "wire/defaults.h"

namespace cmd {

using namespace orbelin::v1;
using Compute = ComputeService::Stub;

namespace {

// What an instance is connected to: its record, the keys and firewalls it names, the volumes
// and floating IPs attached to it, and the last operation on it.
struct Described {
  Instance instance;
  // Keys and firewalls come from ids stored in the instance, so an entry may hold nothing but its
  // id.
  std::vector<SshKey> keys;
  std::vector<Firewall> firewalls;
  // Volumes and floating IPs are found the other way round, by their attached_to field, so these
  // entries are always full records.
  std::vector<Volume> volumes;
  std::vector<FloatingIp> ips;
  // Empty when no listed operation names the instance; the text output then shows "-" and the JSON
  // shows null.
  std::optional<Operation> last;
};

// The records whose ids are in ids, in that order; an id the list does not hold (removed
// meanwhile) keeps a record with its id only.
template <typename Record, typename Items>
std::vector<Record> named(const google::protobuf::RepeatedPtrField<std::string>& ids,
                          const Items& items) {
  std::vector<Record> out;
  for (const std::string& id : ids) {
    // Starts as a record with just the id and is replaced if an item matches. With the ids k2, k9
    // and the items k1, k2, the result is the full k2 followed by a k9 that has only its id. An id
    // that occurs twice gives two entries.
    Record r;
    r.set_id(id);
    for (const Record& item : items) {
      if (item.id() == id) r = item;
    }
    out.push_back(r);
  }
  return out;
}

// Collects the picture with six calls, one after the other, and joins the lists here by id. The
// instance has to come first, because the lookups of keys and firewalls start from the ids in it.
// The calls are not one snapshot: something attached or removed in between may show in one list
// and not in another.
Described describeInstance(const ClientCall& c, const std::string& id) {
  Described d;
  GetInstanceRequest get;
  get.set_id(id);
  d.instance = c.call(&Compute::GetInstance, get);
  d.keys = named<SshKey>(d.instance.ssh_keys(),
                         c.call(&NetworkService::Stub::ListSshKeys, ListSshKeysRequest()).keys());
  d.firewalls = named<Firewall>(
      d.instance.security_groups(),
      c.call(&NetworkService::Stub::ListFirewalls, ListFirewallsRequest()).firewalls());
  // Kept in a variable for the sake of the loop: before C++23, a range-for directly over the
  // volumes() of a temporary response would outlive that response.
  const auto volumes = c.call(&StorageService::Stub::ListVolumes, ListVolumesRequest());
  for (const Volume& v : volumes.volumes()) {
    if (v.attached_to() == id) d.volumes.push_back(v);
  }
  const auto ips = c.call(&NetworkService::Stub::ListFloatingIps, ListFloatingIpsRequest());
  for (const FloatingIp& ip : ips.ips()) {
    if (ip.attached_to() == id) d.ips.push_back(ip);
  }
  const auto ops = c.call(&OperationService::Stub::ListOperations, ListOperationsRequest());
  for (const Operation& op : ops.operations()) {
    if (op.resource_id() != id) continue;
    // The pair compares seconds first and nanoseconds only on a tie, so operations within the same
    // second are still ordered. An operation without a creation time counts as 0, 0.
    const auto at = [](const Operation& o) {
      return std::make_pair(o.created_at().seconds(), o.created_at().nanos());
    };
    // The comparison is >=, so of two operations with the same time the one later in the list
    // wins. The test of d.last comes first because there is nothing to compare with on the first
    // match.
    if (!d.last || at(op) >= at(*d.last)) d.last = op;
  }
  return d;
}

std::string describedJSON(const Described& d, Fields fields) {
  using json = nlohmann::ordered_json;
  // Each record is rendered by messageJSON and parsed again, so that it nests as an object;
  // inserted as it is, it would become one long quoted string. This also passes the chosen fields
  // setting on to every record.
  const auto array = [fields](const auto& records) {
    json out = json::array();
    for (const auto& r : records) out.push_back(json::parse(messageJSON(r, fields)));
    return out;
  };
  // ordered_json keeps the keys in the order written here, where the plain json type would sort
  // them. The names are what a --jq expression addresses, as in .instance.publicIp, so renaming
  // one breaks users' scripts. The default json() is null, so lastOperation is present even when
  // there was none.
  json doc = {{"instance", json::parse(messageJSON(d.instance, fields))},
              {"sshKeys", array(d.keys)},
              {"firewalls", array(d.firewalls)},
              {"volumes", array(d.volumes)},
              {"floatingIps", array(d.ips)},
              {"lastOperation", d.last ? json::parse(messageJSON(*d.last, fields)) : json()}};
  return doc.dump() + "\n";
}

// "key-1 (deploy), key-2": each record as its id and, when it has one, its name or more.
template <typename Records, typename Detail>
std::string listed(Records records, Detail detail, const Rows& rows) {
  std::string out;
  for (auto& r : records) {
    // Escaping changes the record, which is why the list is taken by value. It has to happen
    // before detail(r), so that the name in the parentheses comes from the escaped record.
    rows.escape(r);
    const std::string more = detail(r);
    out += (out.empty() ? "" : ", ") + r.id() + (more.empty() ? "" : " (" + more + ")");
  }
  return dash(out);
}

// Takes its own copy of the data because the escaping below rewrites it; the caller's records stay
// as they were received.
void printDescribed(std::ostream& out, Described d, const Rows& rows) {
  rows.escape(d.instance);
  const Instance& in = d.instance;
  std::vector<std::string> tags;
  // Maps are left out of escapeLineBreaks: a tag must not forge a line either.
  for (const auto& [k, v] : in.tags()) tags.push_back(rows.cell(k) + "=" + rows.cell(v));
  // A protobuf map has no fixed iteration order, so without the sort the same tags could appear in
  // a different order on each run.
  std::sort(tags.begin(), tags.end());
  std::string last = "-";
  if (d.last) {
    rows.escape(*d.last);
    last =
        fmt::format("{} {} {} {}", d.last->id(), d.last->action(),
                    EnumName<OperationState>(d.last->state()), timestampText(d.last->created_at()));
  }
  // A tab separates label and value on each row. The placeholders are filled by position, so a new
  // row in the format needs its argument at the same place in the list below.
  Table w(out, rows);
  w << fmt::format(
      "id\t{}\nname\t{}\nstate\t{}\ntype\t{}\nimage\t{}\nregion\t{}\nprivate ip\t{}\n"
      "public ip\t{}\nssh keys\t{}\nfirewalls\t{}\nvolumes\t{}\nfloating ips\t{}\ntags\t{}\n"
      "protection\t{}\ncreated\t{}\nlast operation\t{}\n",
      in.id(), in.name(), EnumName<ResourceState>(in.state()), in.instance_type(), in.image(),
      in.region(), dash(in.private_ip()), dash(in.public_ip()),
      listed(
          d.keys, [](const SshKey& k) { return k.name(); }, rows),
      listed(
          d.firewalls, [](const Firewall& f) { return f.name(); }, rows),
      listed(
          d.volumes,
          [](const Volume& v) {
            // A volume has a detail even without a name: "vol-1 (data, 20 GB)" or just "vol-1 (20
            // GB)".
            return v.name().empty() ? fmt::format("{} GB", v.size_gb())
                                    : fmt::format("{}, {} GB", v.name(), v.size_gb());
          },
          rows),
      listed(
          d.ips, [](const FloatingIp& ip) { return ip.address(); }, rows),
      dash(joinTexts(tags, ", ")), yesNo(in.deletion_protection()), timestampText(in.created_at()),
      last);
  w.Flush();
}

// After the create: the instance is waited for, then its volumes are attached and its
// floating IP associated (allocated first for "new"), each waited for. As one document, the
// instance as it ends with what is attached to it.
void finishCreate(App& app, const Output& format, const ClientCall& c, const Operation& created,
                  const std::vector<std::string>& volumes, const std::string& address,
                  const std::string& region) {
  // The id is taken from the create operation and copied into the step callbacks, which outlive
  // the loop that builds them.
  const std::string id = created.resource_id();
  // The order of the steps matters: the allocation has to come before the association, which uses
  // its result.
  std::vector<FollowUp> steps;
  for (const std::string& v : volumes) {
    // Holds a label, the equivalent command line with its ids quoted for the shell, and the call
    // itself.
    steps.push_back({"attach volume " + v,
                     [=] {
                       return fmt::format("orbelin volume attach {} --instance {} --wait",
                                          text::ShellWord(v), text::ShellWord(id));
                     },
                     [=](const ClientCall& call) {
                       AttachVolumeRequest r;
                       r.set_id(v);
                       r.set_instance_id(id);
                       return call.call(&StorageService::Stub::AttachVolume, r);
                     }});
  }
  // Shared, because two steps work on the same string: the allocation writes the new id and the
  // association reads it. Captured as a plain string, each callback would have its own copy and
  // the association would ask for an address called "new".
  auto ip = std::make_shared<std::string>(address);  // "new" until one is allocated
  if (address == "new") {
    steps.push_back({"allocate a floating IP in " + region,
                     [=] {
                       return fmt::format("orbelin floating-ip allocate --region {} --wait",
                                          text::ShellWord(region));
                     },
                     [=](const ClientCall& call) {
                       AllocateFloatingIpRequest r;
                       r.set_region(region);
                       // The operation already carries the id of the new address, so it can be
                       // stored right away; the operation itself is returned so that followUp can
                       // handle it like that of any other step.
                       const Operation op = call.call(&NetworkService::Stub::AllocateFloatingIp, r);
                       *ip = op.resource_id();
                       return op;
                     },
                     Report::WithResource});
  }
  if (!address.empty()) {
    // Evaluated when the command line is asked for, not when the step is built: it gives "<id>" as
    // long as nothing has been allocated and the real id afterwards. Inside this block the name
    // hides the named template above.
    const auto named = [ip] { return *ip == "new" ? std::string("<id>") : text::ShellWord(*ip); };
    steps.push_back({"associate floating IP " + (address == "new" ? "(the new one)" : address),
                     [=] {
                       return fmt::format("orbelin floating-ip associate {} --instance {} --wait",
                                          named(), text::ShellWord(id));
                     },
                     [=](const ClientCall& call) {
                       AssociateFloatingIpRequest r;
                       // Read when the step runs, so for "new" it is the id stored by the
                       // allocation step before it. An address given by the user is used
                       // unchanged.
                       r.set_id(*ip);
                       r.set_instance_id(id);
                       return call.call(&NetworkService::Stub::AssociateFloatingIp, r);
                     }});
  }
  followUp(app, format, c, created, Report::WithResource, std::move(steps));
  // The instance is described again after the steps, since the create's own result cannot contain
  // what was attached later. Text output has no need of this, hence the nullptr.
  if (format.oneDocument()) {
    format.print(
        app.out, [&](Fields fields) { return describedJSON(describeInstance(c, id), fields); },
        nullptr);
  }
}

std::unique_ptr<Command> instanceListCmd(App& app) {
  auto list = newCmd("list", "List instances");
  list->example =
      R"(  orbelin instance list
  # The names of the running ones
  orbelin instance list --jq '.[] | select(.state == "RESOURCE_STATE_RUNNING") | .name'
  # With their addresses and tags; the public addresses of the production ones
  orbelin instance list -o wide
  orbelin instance list --tag env=prod --state running --columns NAME,PUBLIC_IP --no-header)";
  const ColumnFlags columns = addColumnFlags(*list);
  onCall(app, *list, &Compute::ListInstances, noFields<ListInstancesRequest>,
         [&app, columns](const ListInstancesResponse& r, const Rows& rows) {
           // Gets two sets of columns, the usual ones and the wide ones for "-o wide", together
           // with the user's --columns choice.
           printRecords(app, rows, columns, r.instances(), wire::InstanceColumns(),
                        wire::InstanceWideColumns());
         });
  return list;
}

// Sets run itself instead of using onOperation, because a create may be followed by attach steps
// and by a closing look at the addresses. Anything that can be wrong with the flags is meant to
// show before the create call, as an instance would otherwise be left half set up.
std::unique_ptr<Command> instanceCreateCmd(App& app) {
  auto create = newCmd("create", "Create an instance");
  create->example =
      R"(  orbelin instance create --name web --wait
  orbelin instance create --name db --type c1.small --image alpine-3.20 --protection
  # With its key and tag, then its disk and a new public address once it runs
  orbelin instance create --name api --ssh-key key-1 --tag env=prod --volume vol-1 --floating-ip new --wait)";
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "instance name (required)");
    // Type, image and region have defaults, so --name alone is enough for a complete request.
    auto* type = f.String("type", wire::kDefaultInstanceType, "instance type");
    auto* image = f.String("image", wire::kDefaultImage, "image");
    auto* region = f.String("region", wire::kDefaultRegion, "region");
    auto* user_data = f.String("user-data", "", "cloud-init user data (inline or @file)");
    auto* protection = f.Bool("protection", false, "enable deletion protection");
    auto* keys = f.StringArray("ssh-key", {}, "SSH key `id` to install (repeatable)");
    auto* firewalls = f.StringArray("firewall", {}, "firewall `id` to attach (repeatable)");
    auto* tags = f.StringArray("tag", {}, "tag k=v (repeatable)");
    auto* volumes = f.StringArray("volume", {},
                                  "volume `id` to attach once it runs (repeatable; needs --wait)");
    auto* address =
        f.String("floating-ip", "",
                 "floating IP `id` to associate once it runs, or new to allocate one in "
                 "its region (needs --wait)");
    create->MarkFlagRequired("name");
    const WaitFlags flags = addWaitFlags(*create, kWaitHelp);
    create->run = [=, &app](Command& self, const Args& a) {
      // Volumes and a floating IP need a running instance, so either of them makes --wait
      // necessary. The test comes before the first call, so a refused command creates nothing.
      const bool attaches = !volumes->empty() || !address->empty();
      if (attaches && !*flags.wait) {
        throw orbelin::Error(
            "--volume and --floating-ip are attached once the instance runs: add --wait");
      }
      const Output& format = app.format();
      CreateInstanceRequest req;
      auto* in = req.mutable_instance();
      // Comes first because it may have to read a file: if that fails, no call has been made yet.
      in->set_user_data(readUserData(*user_data));
      in->set_name(*name);
      in->set_instance_type(*type);
      in->set_image(*image);
      in->set_region(*region);
      in->set_deletion_protection(*protection);
      for (const std::string& k : *keys) in->add_ssh_keys(k);
      // Firewalls, like SSH keys, travel inside the create request and need no --wait, in contrast
      // to the volumes and the floating IP.
      for (const std::string& fw : *firewalls) in->add_security_groups(fw);
      putPairs(*tags, "tag", *in->mutable_tags());
      ClientCall c = app.client();
      flags.Limit(self, c);
      checkText(self, a, req);
      const Operation op = c.call(&Compute::CreateInstance, req);
      if (!attaches) {
        reportStarted(app, format, c, op, Report::WithResource, *flags.wait);
      } else {
        // The region is passed along because "new" allocates the address in the region of the
        // instance.
        finishCreate(app, format, c, op, *volumes, *address, *region);
      }
      // Once it runs, its addresses: what a person looks for next.
      if (*flags.wait && !format.oneDocument()) {
        GetInstanceRequest get;
        get.set_id(op.resource_id());
        // Read afresh, as op holds only an id, and not const, because the escaping below changes
        // the record in place.
        Instance made = c.call(&Compute::GetInstance, get);
        const Rows& rows = Rows::Text();  // only text waits here
        rows.escape(made);
        app.out << rows.kvLine(made.id(), {{"public_ip", dash(made.public_ip())},
                                           {"private_ip", dash(made.private_ip())}});
      }
    };
  }
  return create;
}

std::unique_ptr<Command> instanceDescribeCmd(App& app) {
  auto describe =
      newCmd("describe <id>", "Show an instance and what is attached to it", ExactArgs(1));
  describe->example =
      R"(  orbelin instance describe i-1
  # Its public address
  orbelin instance describe i-1 --jq .instance.publicIp)";
  // Sets run directly, since the answer is put together from several calls and onCall is built
  // around a single method.
  describe->run = [&app](Command&, const Args& a) {
    const Output& format = app.format();
    ClientCall c = app.client();
    // Loaded before the format is chosen, so the JSON and the text show the same data.
    Described d = describeInstance(c, a[0]);
    format.print(
        app.out, [&](Fields fields) { return describedJSON(d, fields); },
        [&](const Rows& rows) { printDescribed(app.out, d, rows); });
  };
  return describe;
}

std::unique_ptr<Command> instanceGetCmd(App& app) {
  auto get = newCmd("get <id>", "Get an instance", ExactArgs(1));
  get->example =
      R"(  orbelin instance get i-1
  orbelin instance get i-1 -o json)";
  onCall(app, *get, &Compute::GetInstance, idFromArg<GetInstanceRequest>,
         [&app](const Instance& in, const Rows& rows) {
           // The "ip" shown here is the private address; the public one appears in describe.
           app.out << rows.kvLine(in.id(), {{"name", in.name()},
                                            {"type", in.instance_type()},
                                            {"region", in.region()},
                                            {"state", EnumName<ResourceState>(in.state())},
                                            {"ip", in.private_ip()}});
         });
  return get;
}

std::unique_ptr<Command> instanceResizeCmd(App& app) {
  auto resize = newCmd("resize <id>", "Change an instance type", ExactArgs(1));
  resize->example = R"(  orbelin instance resize i-1 --type c1.medium --wait)";
  {
    auto* type = resize->Flags().String("type", "", "target instance type (required)");
    // The default is an empty string, so without this mark a forgotten --type would be sent as an
    // empty instance type.
    resize->MarkFlagRequired("type");
    onOperation(app, *resize, &Compute::ResizeInstance, Report::Short, [=](const Args& a) {
      ResizeInstanceRequest req;
      req.set_id(a[0]);
      req.set_instance_type(*type);
      return req;
    });
  }
  return resize;
}

std::unique_ptr<Command> instanceUpdateCmd(App& app) {
  auto update =
      newCmd("update <id>", "Update name/tags/user-data/protection",
             [](const Command& self, const Args& a) {
               // This function takes the place of the usual ExactArgs(1), so it has to apply that
               // check itself. Without it, a missing id would reach the a[0] used later.
               ExactArgs(1)(self, a);
               const Given given(self);
               // Refuses an update that names no change before any call is made. A new flag has to
               // be added here as well as in the request below; otherwise, given alone, it would
               // be rejected as "nothing to change".
               if (!given("name") && !given("tag") && !given("user-data") && !given("protection")) {
                 throw orbelin::Error(
                     "nothing to change: pass --name, --tag, --user-data or "
                     "--protection");
               }
             });
  update->example =
      R"(  orbelin instance update i-1 --name web-2 --tag env=prod --wait
  orbelin instance update i-1 --protection off)";
  {
    auto& f = update->Flags();
    auto* name = f.String("name", "", "new name");
    auto* tags = f.StringArray("tag", {}, "tag k=v (repeatable)");
    auto* user_data = f.String("user-data", "", "cloud-init user data (inline or @file)");
    // The empty default is neither on nor off. The flag thus has three states, where a Bool would
    // make "not given" look like "off".
    auto* protection = f.Choice("protection", "", {"on", "off"}, "on|off deletion protection");
    // Read-then-write: what the user did not give keeps the instance's value (a rename must
    // not lift deletion protection).
    const Command* self = update.get();
    onOperation(app, *update, &Compute::UpdateInstance, Report::Short,
                ReadFirst{[=](const ClientCall& c, const Args& a) {
                  // The callback receives no command, so it uses the captured pointer. Returning
                  // update moves the unique_ptr but not the Command it owns, so the address stays
                  // valid for as long as the command exists.
                  const Given given(*self);
                  // The file is read and the tags checked before anything is called: key=value,
                  // as create takes them; later keys win. The server merges them into the
                  // instance's.
                  std::optional<std::string> data;
                  // The optional keeps "not given" apart from "given but empty": --user-data ""
                  // sets empty data, while leaving the flag out keeps the current data.
                  if (given("user-data")) data = readUserData(*user_data);
                  // A scratch request that only collects the parsed tags, so that a malformed one
                  // fails before the instance is read.
                  UpdateInstanceRequest with_tags;
                  putPairs(*tags, "tag", *with_tags.mutable_tags());
                  // Reads the instance and starts the request from it; the lines after this
                  // overwrite only what the user gave, so they have to come later.
                  auto r =
                      startFrom<UpdateInstanceRequest>(getById(&Compute::GetInstance)(c, a), a);
                  if (data) r.set_user_data(*data);
                  if (given("name")) r.set_name(*name);
                  // A given tag replaces the one with the same key in r and leaves the others: if
                  // r holds env=dev and role=web, then --tag env=prod results in env=prod and
                  // role=web.
                  for (const auto& [key, value] : with_tags.tags())
                    (*r.mutable_tags())[key] = value;
                  if (given("protection")) r.set_deletion_protection(*protection == "on");
                  return r;
                }});
  }
  return update;
}

std::unique_ptr<Command> instanceLogCmd(App& app) {
  auto log = newCmd("log <id>", "Fetch the system log", ExactArgs(1));
  log->example = R"(  orbelin instance log i-1)";
  // The log is free text and not a record, so this printer takes no Rows. A line end is added
  // after the content, which means that an empty log prints as a blank line.
  onCall(app, *log, &Compute::GetSystemLog, idFromArg<GetSystemLogRequest>,
         [&app](const GetSystemLogResponse& r) { app.out << r.content() << "\n"; });
  return log;
}

// The six lifecycle actions share one shape: verb <id>, --wait, one procedure.
std::vector<std::unique_ptr<Command>> instanceActionCmds(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  // Works for all the lifecycle verbs because their methods take the same InstanceActionRequest
  // and return an Operation; a verb with further fields would need a builder of its own, as resize
  // has.
  const auto action = [&app](const std::string& verb, const std::string& short_help,
                             Method<Compute, InstanceActionRequest, Operation> method) {
    auto cmd = newCmd(verb + " <id>", short_help, ExactArgs(1));
    onOperation(app, *cmd, method, Report::Short, idFromArg<InstanceActionRequest>);
    return cmd;
  };
  const std::pair<const char*, const char*> examples[] = {
      {"start", "  orbelin instance start i-1 --wait"},
      {"stop", "  orbelin instance stop i-1 --wait"},
      {"reboot", "  orbelin instance reboot i-1 --wait"},
      {"suspend", "  orbelin instance suspend i-1 --wait"},
      {"resume", "  orbelin instance resume i-1 --wait"}};
  cmds.push_back(action("start", "Start an instance", &Compute::StartInstance));
  cmds.push_back(action("stop", "Stop an instance", &Compute::StopInstance));
  cmds.push_back(action("reboot", "Reboot an instance", &Compute::RebootInstance));
  cmds.push_back(action("suspend", "Suspend (hibernate) an instance", &Compute::SuspendInstance));
  cmds.push_back(action("resume", "Resume a suspended instance", &Compute::ResumeInstance));
  // Matches examples to commands by name, so the order of the table does not matter, but a verb
  // missing from it is left without an example. The comparison needs Name() to be the bare verb,
  // without the " <id>" of the usage text.
  for (auto& c : cmds) {
    for (const auto& [verb, example] : examples) {
      if (c->Name() == verb) c->example = example;
    }
  }
  // Made after the loop because it sets its own example and asks a question, which the other
  // actions do not.
  auto del = action("delete", "Delete an instance", &Compute::DeleteInstance);
  del->example =
      R"(  # Asks first at a terminal; --yes does not
  orbelin instance delete i-3 --yes)";
  // The question names what goes with the instance: its floating IPs are disassociated and its
  // volumes detached (they stay).
  askFirst(app, *del, "Delete instance", [](const ClientCall& c, const std::string& id) {
    GetInstanceRequest get;
    get.set_id(id);
    // Begins with the name of the instance; the consequences are filled in from the two lists
    // below.
    About about{c.call(&Compute::GetInstance, get).name(), {}};
    // Nothing in the instance record is used to find its addresses, so the whole list is fetched
    // and filtered by attached_to, as describeInstance does. An address attached elsewhere is
    // skipped; for fip-1 on this instance the question adds "its floating IP fip-1 is
    // disassociated".
    const auto ips = c.call(&NetworkService::Stub::ListFloatingIps, ListFloatingIpsRequest());
    for (const FloatingIp& ip : ips.ips()) {
      if (ip.attached_to() != id) continue;
      about.consequences.push_back(fmt::format("its floating IP {} is disassociated", ip.id()));
    }
    const auto volumes = c.call(&StorageService::Stub::ListVolumes, ListVolumesRequest());
    for (const Volume& v : volumes.volumes()) {
      if (v.attached_to() != id) continue;
      about.consequences.push_back(fmt::format("volume {} is detached", v.id()));
    }
    return about;
  });
  cmds.push_back(std::move(del));
  return cmds;
}

}  // namespace

// Keeps the order of the verbs: the single commands first, as listed, then the lifecycle actions
// with delete at the end.
std::unique_ptr<Command> instanceCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  // The braces form a list of function pointers of one type, so a function added here must take
  // App& and return one command. instanceActionCmds returns several and is therefore handled on
  // its own below.
  for (const auto make :
       {&instanceListCmd, &instanceCreateCmd, &instanceDescribeCmd, &instanceGetCmd,
        &instanceResizeCmd, &instanceUpdateCmd, &instanceLogCmd}) {
    cmds.push_back(make(app));
  }
  // The loop keeps the returned vector alive while it runs, and the reference allows each pointer
  // to be moved out; a unique_ptr cannot be copied.
  for (auto& action : instanceActionCmds(app)) cmds.push_back(std::move(action));
  return newGroup("instance", "Manage compute instances", {"instances"}, std::move(cmds));
}

}  // namespace cmd

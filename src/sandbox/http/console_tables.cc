// What the console shows of an app: a table per kind of resource, with the columns the CLI's
// lists show, each row with the command line that shows it; the newest operations; the faults.
#include "sandbox/http/console_tables.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <functional>
#include <tuple>

#include "sandbox/core/records.h"
#include "wire/columns.h"
#include "wire/url.h"

namespace sandbox {
namespace {

using json = nlohmann::json;
using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// The newest operations the page shows.
constexpr int kOperationsShown = 200;

// One column of a resource table: its header and the cell of a record, as the CLI shows them.
template <typename M>
struct Column {
  const char* header;
  std::function<std::string(const M&)> cell;
};

template <typename V>
std::string Cell(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<V, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<V>) {
    const auto* value = google::protobuf::GetEnumDescriptor<V>()->FindValueByNumber(v);
    return value != nullptr ? value->name() : std::to_string(v);
  } else if constexpr (std::is_same_v<V, google::protobuf::Timestamp>) {
    return v.seconds() == 0 && v.nanos() == 0 ? "" : TimeUtil::ToString(v);
  } else {
    return std::to_string(v);
  }
}

// A column showing one field of the record.
template <typename M, typename R>
Column<M> Field(const char* header, R (M::*get)() const) {
  return {header, [get](const M& m) { return Cell(std::decay_t<R>((m.*get)())); }};
}

// A kind of resource of an app as the page lists it: the title of its table, the CLI's group
// that shows one (orbelin <group> get <id>), its columns, and its records in the caller's app.
template <typename M>
struct Table {
  using Message = M;
  const char* title;
  const char* group;
  std::vector<Column<M>> columns;
  std::function<std::vector<M>(World&, const Caller&)> records = [](World& w, const Caller& c) {
    return AllOf<M>(w, c);
  };
};

// The shared columns of a kind (wire/columns.h) after its id, as the CLI's lists show them.
template <typename M>
std::vector<Column<M>> Listed(const std::vector<wire::Column<M>>& shared) {
  std::vector<Column<M>> out = {Field("ID", &M::id)};
  for (const auto& c : shared) out.push_back({c.header, c.cell});
  return out;
}

// What the page lists of an app, kind by kind: the columns the CLI's lists show, declared once
// for both, and for instances the address the CLI shows only in describe. Services are REST
// records on the CLI's side, so their few columns are the page's own.
const auto& Tables() {
  static const auto tables = std::make_tuple(
      Table<Instance>{"Instances", "instance",
                      [] {
                        auto c = Listed(wire::InstanceColumns());
                        c.push_back(Field("PUBLIC IP", &Instance::public_ip));
                        c.push_back(Field("IP", &Instance::private_ip));
                        return c;
                      }()},
      Table<Volume>{"Volumes", "volume", Listed(wire::VolumeColumns())},
      Table<Snapshot>{"Snapshots", "snapshot", Listed(wire::SnapshotColumns())},
      Table<BackupPolicy>{"Backup policies", "backup-policy", Listed(wire::BackupPolicyColumns())},
      Table<FloatingIp>{"Floating IPs", "floating-ip",
                        [] {
                          auto c = Listed(wire::FloatingIpColumns());
                          c.insert(c.begin() + 1, Field("NAME", &FloatingIp::name));
                          return c;
                        }()},
      Table<Firewall>{"Firewalls", "firewall",
                      [] {
                        auto c = Listed(wire::FirewallColumns());
                        c.push_back(Field("DEFAULT", &Firewall::is_default));
                        return c;
                      }()},
      Table<SshKey>{"SSH keys", "ssh-key", Listed(wire::SshKeyColumns())},
      Table<Image>{
          "Images", "image", Listed(wire::ImageColumns()),
          [](World& w, const Caller& c) { return VisibleImages(w, c, IMAGE_TYPE_UNSPECIFIED); }},
      Table<PaasApp>{
          "Services",
          "service",
          {Field("ID", &PaasApp::id),
           Field("NAME", &PaasApp::name),
           Field("KIND", &PaasApp::kind),
           {"STATE", [](const PaasApp& s) { return wire::ShortState(Cell(s.state())); }}}});
  return tables;
}

// The command line that shows a record; ids are the sandbox's own, quoted all the same.
std::string ShowCommand(const char* group, const std::string& id, const std::string& app) {
  const auto word = [](const std::string& s) {
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) {
      return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.';
    });
    if (plain) return s;
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  return fmt::format("orbelin {} get {} --app {}", group, word(id), word(app));
}

json MessageJSON(const google::protobuf::Message& m) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out, {});
  return json::parse(out, nullptr, false);
}

template <typename M>
json TableJSON(World& w, const Caller& c, const Table<M>& t) {
  json columns = json::array(), rows = json::array();
  for (const auto& col : t.columns) columns.push_back(col.header);
  for (const M& m : t.records(w, c)) {
    json cells = json::array();
    for (const auto& col : t.columns) cells.push_back(col.cell(m));
    rows.push_back({{"id", m.id()},
                    {"cells", std::move(cells)},
                    {"command", ShowCommand(t.group, m.id(), c.app)}});
  }
  return {{"kind", RecordOf<M>().kind},
          {"title", t.title},
          {"columns", std::move(columns)},
          {"rows", std::move(rows)}};
}

// The app's deployments, newest first, as they stand now: what a failed one said is its
// summary's first line.
std::vector<json> Deployments(World& w, const Caller& c) {
  std::vector<json> out;
  for (const Row& r : w.store->List(kDeploymentRows, c.app)) {
    json d = LoadJSON(r);
    if (!d.is_object()) continue;
    DeploymentProgress(w, d);
    d.erase("compose");
    out.insert(out.begin(), std::move(d));
  }
  return out;
}

json DeploymentsTable(World& w, const Caller& c) {
  json rows = json::array();
  for (const json& d : Deployments(w, c)) {
    const std::string summary = d.value("summary", "");
    const std::string service = d.value("service", "");
    rows.push_back(
        {{"id", d.value("id", "")},
         {"cells",
          {d.value("id", ""), service, d.value("role", ""), d.value("status", ""),
           d.value("createdAt", ""), summary.substr(0, summary.find('\n'))}},
         {"command", fmt::format("orbelin service deployments {} --app {}", service, c.app)}});
  }
  return {{"kind", kDeploymentRows},
          {"title", "Deployments"},
          {"columns", {"ID", "SERVICE", "ROLE", "STATUS", "STARTED", "SUMMARY"}},
          {"rows", std::move(rows)}};
}

}  // namespace

json AppTablesJSON(World& w, const Caller& c) {
  json kinds = json::array();
  std::apply([&](const auto&... t) { (kinds.push_back(TableJSON(w, c, t)), ...); }, Tables());
  kinds.push_back(DeploymentsTable(w, c));
  return kinds;
}

std::optional<json> RecordJSON(World& w, const Caller& c, const std::string& kind,
                               const std::string& id) {
  std::optional<json> found;
  const auto find = [&](const auto& table) {
    using M = typename std::decay_t<decltype(table)>::Message;
    if (found || kind != RecordOf<M>().kind) return;
    for (const M& m : table.records(w, c)) {
      if (m.id() == id) found = MessageJSON(m);
    }
  };
  std::apply([&](const auto&... tables) { (find(tables), ...); }, Tables());
  if (!found && kind == kDeploymentRows) {
    for (json& d : Deployments(w, c)) {
      if (d.value("id", "") == id) found = std::move(d);
    }
  }
  if (!found && kind == RecordOf<Operation>().kind) {
    Operation op = Load<Operation>(w, c, id);
    w.Progress(op);
    found = MessageJSON(op);
  }
  return found;
}

json OperationsJSON(World& w, const Caller& c) {
  const std::string kind = RecordOf<Operation>().kind;
  // The newest only: a page of the store, not every operation the app ever had.
  const auto rows = w.store->ListAfter(kind, c.app, 0, static_cast<int>(kOperationsShown), true);
  json out = json::array();
  for (const Row& r : rows) {
    Operation op;
    if (!op.ParseFromString(r.data)) continue;
    w.Progress(op);
    out.push_back({{"id", op.id()},
                   {"action", op.action()},
                   {"resource", op.resource_id()},
                   {"kind", op.resource_type()},
                   {"state", Cell(op.state())},
                   {"progress", op.progress()},
                   {"message", op.message()},
                   {"created", Cell(op.created_at())},
                   {"command", ShowCommand("operation", op.id(), c.app)}});
  }
  return {{"items", std::move(out)}, {"total", w.store->Count(kind, c.app)}};
}

json FaultsJSON(const Faults& f) {
  return {{"latencyMs", f.latency.count()}, {"failRate", f.fail_rate}, {"fail", f.fail}};
}

}  // namespace sandbox

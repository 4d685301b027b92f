// Operations: started with the effect they have when they end, and settled as time passes (the
// effect applied, the state and progress moved on).
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "orbelin/v1/paas.pb.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "text/quote.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

namespace {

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
  static const Records prototypes;
  return std::apply(
      [&](const auto&... records) {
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

std::unique_ptr<google::protobuf::Message> ParseResource(const std::string& kind,
                                                         const std::string& data) {
  const auto* proto = Prototype(kind);
  if (proto == nullptr) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(proto->New());
  if (!m->ParseFromString(data)) return nullptr;
  return m;
}

Operation World::StartOperation(const Caller& c, const std::string& action, const std::string& kind,
                                const std::string& resource_id, ResourceState final_state,
                                const std::string& final_status) {
  Operation op = NewOperation(*store, c, action, kind, resource_id);
  op.set_state(OPERATION_STATE_PENDING);
  store->Put(RecordOf<orbelin::v1::Operation>().kind, c.app, op.id(), op.SerializeAsString());
  store->SetNote(
      kEffectNotes, op.id(),
      json{{"kind", kind}, {"id", resource_id}, {"state", final_state}, {"status", final_status}}
          .dump());
  Due(DueAt(op.created_at(), opts.operation_duration), kEffectNotes, op.id());
  return op;
}

Operation World::DoneOperation(const Caller& c, const std::string& action, const std::string& kind,
                               const std::string& resource_id) {
  Operation op = NewOperation(*store, c, action, kind, resource_id);
  op.set_state(OPERATION_STATE_DONE);
  op.set_progress(100);
  op.set_message(fmt::format("{} {}: done", action, resource_id));
  store->Put(RecordOf<orbelin::v1::Operation>().kind, c.app, op.id(), op.SerializeAsString());
  return op;
}

void World::Due(std::chrono::system_clock::time_point at, const std::string& kind,
                const std::string& id) {
  std::lock_guard<std::mutex> lock(due_mu_);
  due_.emplace(at, kind, id);
}

void World::Progress(Operation& op) {
  if (op.state() != OPERATION_STATE_PENDING && op.state() != OPERATION_STATE_RUNNING) return;
  const int64_t total = opts.operation_duration.count();
  const int64_t elapsed = TimeUtil::DurationToMilliseconds(Now() - op.created_at());
  // Done only once its effect is applied (the next call's Settle): until then, 99 at most.
  op.set_progress(static_cast<int32_t>(
      std::clamp<int64_t>(elapsed * 100 / std::max<int64_t>(total, 1), 0, 99)));
  op.set_state(elapsed * 5 >= total ? OPERATION_STATE_RUNNING : OPERATION_STATE_PENDING);
}

namespace {

// Applies the effect of operation id and marks it done; nothing when it has no effect left.
void SettleOperation(World& w, const std::string& id) {
  const auto effect = w.store->Note(kEffectNotes, id);
  if (!effect) return;
  auto row = w.store->Get(RecordOf<orbelin::v1::Operation>().kind, id);
  Operation op;
  if (!row || !op.ParseFromString(row->data)) {
    w.store->DropNote(kEffectNotes, id);
    return;
  }
  const json e = LoadJSON(*effect);
  const std::string kind = e.value("kind", ""), resource = e.value("id", "");
  const int state = e.value("state", 0);
  if (auto res = w.store->Get(kind, resource)) {
    if (state == RESOURCE_STATE_DELETED) {
      w.store->Delete(kind, resource);
    } else if (auto m = ParseResource(kind, res->data)) {
      SetState(*m, state, e.value("status", ""));
      w.store->Put(kind, res->app, resource, m->SerializeAsString());
    }
  }
  op.set_state(OPERATION_STATE_DONE);
  op.set_progress(100);
  op.set_message(fmt::format("{} {}: done", op.action(), resource));
  *op.mutable_updated_at() = Now();
  w.store->Put(RecordOf<orbelin::v1::Operation>().kind, row->app, op.id(), op.SerializeAsString());
  w.store->DropNote(kEffectNotes, id);
}

}  // namespace

void World::Settle() {
  using Entry = std::tuple<std::chrono::system_clock::time_point, std::string, std::string>;
  const auto now = std::chrono::system_clock::now();
  const auto before_now = [&](const std::set<Entry>& entries) {
    return !entries.empty() && std::get<0>(*entries.begin()) <= now;
  };
  std::vector<Entry> mine;
  {
    std::lock_guard<std::mutex> lock(due_mu_);
    if (!before_now(due_) && !before_now(settling_)) return;
    // Each call settles what it finds due and no one has taken: calls that arrive together
    // settle side by side, in one commit.
    while (before_now(due_)) {
      mine.push_back(*due_.begin());
      settling_.insert(due_.extract(due_.begin()));
    }
  }
  const auto hand_back = [&](bool settled) {
    std::lock_guard<std::mutex> lock(due_mu_);
    for (const Entry& e : mine) {
      settling_.erase(e);
      if (!settled) due_.insert(e);
    }
    settled_.notify_all();
  };
  if (!mine.empty()) {
    try {
      // Two calls may have noted the same row: the second finds it gone and does nothing.
      store->Tx([&] {
        for (const auto& [at, kind, id] : mine) {
          if (kind == kEffectNotes) {
            SettleOperation(*this, id);
          } else {
            SettleDeployment(*this, id);
          }
        }
      });
    } catch (...) {
      hand_back(false);
      throw;
    }
    hand_back(true);
  }
  // Nothing this call does may come before what was due when it came, settled by others.
  std::unique_lock<std::mutex> lock(due_mu_);
  settled_.wait(lock, [&] { return !before_now(settling_); });
}

void World::NoteWhatIsDue() {
  // A folder of an older sandbox kept each effect as a row.
  store->MoveRowsToNotes(kEffectNotes);
  for (const auto& [id, effect] : store->Notes(kEffectNotes)) {
    auto row = store->Get(RecordOf<orbelin::v1::Operation>().kind, id);
    Operation op;
    // An operation that cannot be read comes due at once, and is then cleared.
    if (!row || !op.ParseFromString(row->data)) op.clear_created_at();
    Due(DueAt(op.created_at(), opts.operation_duration), kEffectNotes, id);
  }
  DeploymentsUnderWay(*this);
}

std::chrono::system_clock::time_point DueAt(const google::protobuf::Timestamp& created,
                                            std::chrono::milliseconds duration) {
  return std::chrono::system_clock::time_point(
             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(created)))) +
         duration;
}

// Deployments of app services: queued, running, then succeeded or failed by the compose file,
// settled by due time as operations are.

json Workload(World& w, const orbelin::v1::PaasApp& s) {
  auto row = w.store->Get(kWorkloadRows, s.id());
  return row ? LoadJSON(*row) : json::object();
}

// A deployment's status while under way, from the time passed: queued for the first tenth, so
// a follower sees it running. Reading one writes nothing.
void DeploymentProgress(World& w, json& d) {
  const std::string status = d.value("status", "");
  if (status != "queued" && status != "running") return;
  google::protobuf::Timestamp created;
  if (!TimeUtil::FromString(d.value("createdAt", ""), &created)) return;
  const int64_t total = w.opts.operation_duration.count();
  const int64_t elapsed = TimeUtil::DurationToMilliseconds(Now() - created);
  d["status"] = elapsed * 10 >= total ? "running" : "queued";
}

void DeploymentsUnderWay(World& w) {
  for (const Row& marker : w.store->List(kDeploymentUnderWayRows)) {
    const auto row = w.store->Get(kDeploymentRows, marker.id);
    google::protobuf::Timestamp created;
    // One that cannot be read comes due at once and is then cleared.
    if (row) TimeUtil::FromString(LoadJSON(*row).value("createdAt", ""), &created);
    w.Due(DueAt(created, w.opts.operation_duration), kDeploymentRows, marker.id);
  }
}

void SettleDeployment(World& w, const std::string& id) {
  if (!w.store->Get(kDeploymentUnderWayRows, id)) return;
  const auto row = w.store->Get(kDeploymentRows, id);
  if (!row) {
    w.store->Delete(kDeploymentUnderWayRows, id);
    return;
  }
  json d = LoadJSON(*row);
  const Row& r = *row;
  orbelin::v1::PaasApp s;
  auto srow = w.store->Get(RecordOf<orbelin::v1::PaasApp>().kind, d.value("service", ""));
  if (!srow || !s.ParseFromString(srow->data)) {
    d["status"] = "failed";
    d["summary"] = "the service was deleted";
  } else {
    json wl = Workload(w, s);
    const std::string compose =
        d.contains("compose") ? d.value("compose", "") : wl.value("compose", "");
    std::string error;
    ParseCompose(compose, &error);
    if (!error.empty()) {
      d["status"] = "failed";
      d["summary"] = error + "\nthe running version was kept\n";
    } else {
      d["status"] = "succeeded";
      d["summary"] = "all containers are ready";
      d["host"] = s.hostname();
      wl["compose"] = compose;
      w.store->Put(kWorkloadRows, s.app(), s.id(), wl.dump());
    }
  }
  d.erase("compose");
  w.store->Put(kDeploymentRows, r.app, r.id, d.dump());
  w.store->Delete(kDeploymentUnderWayRows, r.id);
}

}  // namespace sandbox

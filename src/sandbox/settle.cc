// Operations: started with the effect they have when they end, and settled as time passes (the
// effect applied, the state and progress moved on).
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "sandbox/records.h"
#include "sandbox/world.h"
#include "text/quote.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

namespace {

// Carries an operation from start to end. StartOperation stores a pending operation and, under the
// same id, an effect row that names the record to change and the state it ends in. Settle walks
// the effect rows, moves each operation on by the time elapsed, and when the time is up applies
// the effect, marks the operation done and drops the row. DoneOperation is for changes that are
// already finished. Prototype, ParseResource and SetState let Settle change a record knowing only
// its store kind.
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
  // Static, because the pointer returned points into this tuple and is used after the call.
  static const Records prototypes;
  return std::apply(
      [&](const auto&... records) {
        // The fold visits each record type in turn and keeps the first whose kind matches; it
        // stays null when none does.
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
  // Each field is looked up by name and its type checked before it is set, so a record without
  // that field is passed over. Protobuf reflection aborts the program when a setter does not fit
  // the field's type.
  const auto* desc = m.GetDescriptor();
  const auto* refl = m.GetReflection();
  if (const auto* f = desc->FindFieldByName("state"); f != nullptr && f->enum_type() != nullptr) {
    refl->SetEnumValue(&m, f, state);
  } else if (f != nullptr && !status.empty() &&
             f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
    refl->SetString(&m, f, status);  // records whose state is a word (migrations)
  }
  // An empty status leaves the word as it is, which is the case for operations that give only a
  // final state.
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

// Returns null both for a kind with no message type and for data that does not parse. Settle then
// leaves the record alone but still finishes the operation.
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
  // The state is stored as its number, and Settle reads it back as an int. The operation's id is
  // the row's key because that is how Settle finds the operation again.
  store->Put(
      kEffectRows, c.app, op.id(),
      json{{"kind", kind}, {"id", resource_id}, {"state", final_state}, {"status", final_status}}
          .dump());
  return op;
}

// Writes no effect row, so Settle never visits this operation and the record it names must already
// be in its final form.
Operation World::DoneOperation(const Caller& c, const std::string& action, const std::string& kind,
                               const std::string& resource_id) {
  Operation op = NewOperation(*store, c, action, kind, resource_id);
  op.set_state(OPERATION_STATE_DONE);
  op.set_progress(100);
  op.set_message(fmt::format("{} {}: done", action, resource_id));
  store->Put(RecordOf<orbelin::v1::Operation>().kind, c.app, op.id(), op.SerializeAsString());
  return op;
}

void World::Settle() {
  const auto now = Now();
  // Compared with elapsed milliseconds below, so the configured duration has to count in
  // milliseconds too.
  const int64_t total = opts.operation_duration.count();
  for (const Row& effect : store->List(kEffectRows)) {
    auto row = store->Get(RecordOf<orbelin::v1::Operation>().kind, effect.id);
    Operation op;
    // An effect whose operation is gone or unreadable is dropped without being applied.
    if (!row || !op.ParseFromString(row->data)) {
      store->Delete(kEffectRows, effect.id);
      continue;
    }
    const int64_t elapsed = TimeUtil::DurationToMilliseconds(now - op.created_at());
    if (elapsed < total) {
      // Multiplying first keeps the integer division from giving 0. With a total of 2000, 300 ms
      // gives 15 percent and still pending, as 1500 is below 2000; 500 ms gives 25 percent and
      // running. The switch comes at a fifth of the total, and 1999 ms gives 99, so 100 is left
      // for done.
      op.set_progress(static_cast<int32_t>(elapsed * 100 / total));
      op.set_state(elapsed * 5 >= total ? OPERATION_STATE_RUNNING : OPERATION_STATE_PENDING);
      store->Put(RecordOf<orbelin::v1::Operation>().kind, row->app, op.id(),
                 op.SerializeAsString());
      continue;
    }
    const json e = LoadJSON(effect);
    const std::string kind = e.value("kind", ""), resource = e.value("id", "");
    const int state = e.value("state", 0);
    // The record may have been removed since the operation started; the operation is then marked
    // done all the same.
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
    store->Put(RecordOf<orbelin::v1::Operation>().kind, row->app, op.id(), op.SerializeAsString());
    // Removing the row is what keeps the next pass from applying the effect again.
    store->Delete(kEffectRows, effect.id);
  }
  SettleDeployments(*this);
}

}  // namespace sandbox

// What the services do with the records the sandbox keeps (core/kinds.h): load, save, list by
// pages and start operations on them, through the world. Operations name the kind of what they
// change, and the store finds the message type back from it.
#pragma once

#include <google/protobuf/util/time_util.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "orbelin/v1/catalogadmin.pb.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/iam.pb.h"
#include "orbelin/v1/image.pb.h"
#include "orbelin/v1/migration.pb.h"
#include "orbelin/v1/network.pb.h"
#include "orbelin/v1/operations.pb.h"
#include "orbelin/v1/paas.pb.h"
#include "orbelin/v1/storage.pb.h"
#include "sandbox/core/kinds.h"
#include "sandbox/core/world.h"

namespace sandbox {

// What every service's handlers derive from: the generated service of the contract's service
// Contract (ComputeService) and the world they serve.
template <typename Contract>
class Handlers : public Contract::Service {
 public:
  explicit Handlers(World& w) : w_(w) {}

 protected:
  // World::Handle for procedure method of this service, named "StorageService/ListVolumes" as
  // the log and the fault flags name it.
  template <typename F>
  grpc::Status Handle(grpc::ServerContext* ctx, const char* method, F fn) {
    static const std::string service = [] {
      const std::string full = Contract::service_full_name();
      return full.substr(full.rfind('.') + 1);
    }();
    return w_.Handle(ctx, service + "/" + method, fn);
  }

  World& w_;
};

// The images an app sees: the base images every app shares and its own machine images; only
// those of one type unless it is IMAGE_TYPE_UNSPECIFIED.
std::vector<orbelin::v1::Image> VisibleImages(World& w, const Caller& c,
                                              orbelin::v1::ImageType type);

// A record of the caller's app, or NotFound "<label> <id> not found".
template <typename M>
M Load(World& w, const Caller& c, const std::string& id) {
  const RecordKind& k = RecordOf<M>();
  auto row = w.store->Get(k.kind, id);
  M m;
  if (!row || row->app != c.app || !m.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, std::string(k.label) + " " + id + " not found");
  }
  return m;
}
// A record that belongs to no app (the operators' catalog), or NotFound.
template <typename M>
M LoadShared(World& w, const std::string& id) {
  const RecordKind& k = RecordOf<M>();
  auto row = w.store->Get(k.kind, id);
  M m;
  if (!row || !m.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, std::string(k.label) + " " + id + " not found");
  }
  return m;
}
// Keeps a record under its app (records of no app: SaveShared).
template <typename M>
void Save(World& w, const M& m) {
  w.store->Put(RecordOf<M>().kind, m.app(), m.id(), m.SerializeAsString());
}
template <typename M>
void SaveShared(World& w, const M& m) {
  w.store->Put(RecordOf<M>().kind, "", m.id(), m.SerializeAsString());
}
// The order of a list: as the records were made, or newest first (operations: "what just
// happened"). A page token names the last row shown, so pages stay in place while new records
// arrive.
enum class Order { Oldest, Newest };
// One page of the records of the caller's app, in list order, added to a repeated field of
// that record; meta gets the whole list's total and, when more follow, the next page's token.
template <typename Repeated>
void ListInto(World& w, const Caller& c, const orbelin::v1::PageRequest& page, Repeated* out,
              orbelin::v1::ListMeta* meta, Order order = Order::Oldest) {
  using M = typename Repeated::value_type;
  const std::string kind = RecordOf<M>().kind;
  const PageStart start = OpenPage(*w.store, w.opts.page_size, kind, c.app, page);
  // One row more than the page holds says whether another page follows.
  const std::vector<Row> rows =
      w.store->ListAfter(kind, c.app, start.after, start.size + 1, order == Order::Newest);
  for (size_t i = 0; i < rows.size() && static_cast<int>(i) < start.size; ++i) {
    out->Add()->ParseFromString(rows[i].data);
  }
  if (static_cast<int>(rows.size()) > start.size) {
    meta->set_next_page_token(PageToken(*w.store, kind, c.app, rows[start.size - 1].seq));
  }
  meta->set_total(static_cast<int32_t>(w.store->Count(kind, c.app)));
}
// Every record of a type in the store, of any app, parsed; rows that do not parse are skipped.
template <typename M>
std::vector<M> All(World& w) {
  std::vector<M> out;
  for (const Row& r : w.store->List(RecordOf<M>().kind)) {
    M m;
    if (m.ParseFromString(r.data)) out.push_back(std::move(m));
  }
  return out;
}
// Every record of a type in the caller's app.
template <typename M>
std::vector<M> AllOf(World& w, const Caller& c) {
  std::vector<M> out;
  for (const Row& r : w.store->List(RecordOf<M>().kind, c.app)) {
    M m;
    if (m.ParseFromString(r.data)) out.push_back(std::move(m));
  }
  return out;
}
// A fresh id for a new record.
template <typename M>
std::string NewID(World& w) {
  static_assert(*RecordOf<M>().prefix != '\0', "the caller names ids of this record");
  return w.store->NextID(RecordOf<M>().prefix);
}
// A new record's id, app, tenant and time stamps.
template <typename M>
void Stamp(World& w, const Caller& c, M& m) {
  m.set_id(NewID<M>(w));
  m.set_app(c.app);
  m.set_org(c.tenant);
  *m.mutable_created_at() = Now();
  *m.mutable_updated_at() = m.created_at();
}
// An operation on a record: its kind and id name what the operation changes.
template <typename M>
orbelin::v1::Operation StartOperation(World& w, const Caller& c, const std::string& action,
                                      const M& record, orbelin::v1::ResourceState final_state,
                                      const std::string& final_status = "") {
  return w.StartOperation(c, action, RecordOf<M>().kind, record.id(), final_state, final_status);
}

}  // namespace sandbox

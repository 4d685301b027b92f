// The sandbox's OperationService: the operations every change starts, as they progress.
#include "orbelin/v1/operations.grpc.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;

// Serves reads of operations. Each handler loads the caller's records straight into the response
// and then passes every one of them through World::Progress, so that call has the last word on
// what the reply shows.
class OperationsImpl final : public Handlers<OperationService> {
 public:
  using Handlers::Handlers;

  grpc::Status GetOperation(grpc::ServerContext* ctx, const GetOperationRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      *resp = Load<Operation>(w_, c, req->id());
      w_.Progress(*resp);
    });
  }

  grpc::Status ListOperations(grpc::ServerContext* ctx, const ListOperationsRequest* req,
                              ListOperationsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_operations(), resp->mutable_meta(), Order::Newest);
      // Iterating by reference matters: Progress gets the messages already in the response, where
      // a copy would leave the listed ones as they were loaded.
      for (Operation& op : *resp->mutable_operations()) w_.Progress(op);
    });
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewOperationService(World& w) {
  return std::make_unique<OperationsImpl>(w);
}

}  // namespace sandbox

/*
 * Serves whatever method a client calls through gRPC's generic callback service, handling requests
 * and answers as raw bytes, so no generated service is registered. Each call gets its own reactor,
 * which records the request, runs the hook, waits out the delay and then sends the next canned
 * answer. Tests queue answers and read records on their own threads while reactors run on gRPC's,
 * so the state they share is guarded by mu_. Once the server has shut down, the destructor reports
 * unused answers and unexpected calls.
 */
#include "support/grpc_server.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <thread>

namespace support {

std::string RecordedCall::Meta(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? "" : it->second;
}

class FakeGrpcServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeGrpcServer* owner) : owner_(owner) {}

  // The reactor belongs to the call, not to the service: it deletes itself in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(owner_, ctx);
  }

 private:
  // One unary call: read the request, record it, answer, finish.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(FakeGrpcServer* owner, grpc::GenericCallbackServerContext* ctx)
        : owner_(owner), ctx_(ctx) {
      // Starting the read here sets the call going; the rest happens in OnReadDone.
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      RecordedCall call;
      call.method = ctx_->method();
      for (const auto& [k, v] : ctx_->client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      // A message may arrive in several slices, which are joined in order.
      std::vector<grpc::Slice> slices;
      (void)request_.Dump(&slices);
      for (const auto& s : slices)
        call.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
      // Copied because call is moved into the record on the next line.
      const std::string method = call.method;
      owner_->Record(std::move(call));
      std::chrono::milliseconds delay{0};
      std::function<void()> hook;
      {
        // Delay and hook are copied out under the lock and used after it is released. A hook may
        // call Reply or Calls, which lock mu_ themselves and would deadlock, and a sleep under the
        // lock would hold up other calls.
        std::lock_guard<std::mutex> lock(owner_->mu_);
        auto it = owner_->delays_.find(method);
        if (it != owner_->delays_.end()) delay = it->second;
        auto h = owner_->hooks_.find(method);
        if (h != owner_->hooks_.end()) hook = h->second;
      }
      if (hook) hook();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // Taken after the hook and the delay, so a hook can still queue the answer to the very call
      // that triggered it.
      Answer answer = owner_->Next(method);
      if (!answer.status.ok()) {
        Finish(answer.status);
        return;
      }
      grpc::Slice slice(answer.body);
      // The write is asynchronous, so the bytes live in a member that lasts until OnDone, not in a
      // local.
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }

    void OnDone() override { delete this; }

   private:
    FakeGrpcServer* owner_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };

  FakeGrpcServer* owner_;
};

namespace {

// The last user of the gRPC library to go runs grpc_shutdown, which joins gRPC's executor
// thread; when that thread sits in a poll with a pending timer (a large answer leaves one) the
// join waits out the timer, 10 s. One reference held for the whole test process keeps every
// server's end from being the last; the process ends without a shutdown, as a client's does
// (sdk/client.cc).
void KeepGrpcForTheProcess() {
  // A local static is initialised once even when threads race, so one reference is taken however
  // many servers a test process makes.
  static const bool kept = [] {
    grpc_init();
    return true;
  }();
  (void)kept;
}

}  // namespace

FakeGrpcServer::FakeGrpcServer() : service_(std::make_unique<Service>(this)) {
  KeepGrpcForTheProcess();
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; port_ is filled in by BuildAndStart, so Address() is meaningful
  // after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
}

FakeGrpcServer::~FakeGrpcServer() {
  // Calls get one second to finish before they are cancelled. Shutting down before Verify lets
  // late calls still count.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // A test that forgets Verify() still learns of an unused answer or an unexpected call.
  if (!allow_unused_) Verify();
}

void FakeGrpcServer::Reply(const std::string& method, const google::protobuf::Message& response,
                           Where where) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[method].push_back(Answer{grpc::Status::OK, response.SerializeAsString(), false, where});
}

void FakeGrpcServer::Fail(const std::string& method, grpc::StatusCode code,
                          const std::string& message, Where where) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[method].push_back(Answer{grpc::Status(code, message), "", false, where});
}

void FakeGrpcServer::Delay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_[method] = delay;
}

void FakeGrpcServer::OnCall(const std::string& method, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_[method] = std::move(hook);
}

// Answers A and B queued for one method give A, B, B and so on: an answer is erased just when
// another follows it. With nothing queued the method is noted for Verify and the client gets
// UNIMPLEMENTED.
FakeGrpcServer::Answer FakeGrpcServer::Next(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = answers_.find(method);
  if (it == answers_.end() || it->second.empty()) {
    unexpected_.push_back(method);
    return Answer{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no canned answer for " + method),
                  ""};
  }
  it->second.front().used = true;
  // Copied before the erase, which would invalidate the element.
  Answer a = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return a;
}

void FakeGrpcServer::Record(RecordedCall call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeGrpcServer::Verify() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [method, answers] : answers_) {
    for (const auto& a : answers) {
      if (!a.used) {
        // Reported at the test's line that queued the answer, not at this one.
        ADD_FAILURE_AT(a.queued.file, a.queued.line) << "canned answer never sent: " << method;
      }
    }
  }
  for (const auto& u : unexpected_) ADD_FAILURE() << "unexpected call: " << u;
}

// Returns a copy, as server threads may append to calls_ once the lock is gone.
std::vector<RecordedCall> FakeGrpcServer::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeGrpcServer::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

}  // namespace support

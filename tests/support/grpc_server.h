// FakeGrpcServer: a real gRPC server on 127.0.0.1 (port chosen by the system) that answers any
// procedure of any service with canned answers and records every request with its metadata.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/where.h"

namespace support {

struct RecordedCall {
  std::string method;                                // "/orbelin.v1.OperationService/GetOperation"
  std::multimap<std::string, std::string> metadata;  // client metadata, lower-case keys
  std::string request;                               // serialized request message

  template <typename T>
  T Request() const {
    T msg;
    msg.ParseFromString(request);
    return msg;
  }
  // The single value of key, or "" when absent.
  std::string Meta(const std::string& key) const;
  size_t MetaCount(const std::string& key) const { return metadata.count(key); }
};

class FakeGrpcServer {
 public:
  FakeGrpcServer();
  ~FakeGrpcServer();

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queues an answer for method; answers are used in order, the last one repeats.
  // where: the test's line that queued it, named when the answer is never sent.
  void Reply(const std::string& method, const google::protobuf::Message& response,
             Where where = {__builtin_FILE(), __builtin_LINE()});
  void Fail(const std::string& method, grpc::StatusCode code, const std::string& message,
            Where where = {__builtin_FILE(), __builtin_LINE()});
  // Holds the answers to method back for delay before sending them.
  void Delay(const std::string& method, std::chrono::milliseconds delay);

  // Runs hook on the server's thread each time method is called, before answering (a test's
  // way to act at a moment the client reaches, not after a guessed sleep).
  void OnCall(const std::string& method, std::function<void()> hook);

  // Fails the running test for every canned answer never sent and every call that found none.
  // The destructor does the same, unless AllowUnused() was called: for a test that means
  // "whatever is called, if anything, is fine" (refusals before any call, concurrency).
  void Verify() const;
  void AllowUnused() { allow_unused_ = true; }

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;

 private:
  struct Answer {
    grpc::Status status;
    std::string body;
    bool used = false;
    Where queued;
  };
  class Service;
  Answer Next(const std::string& method);
  void Record(RecordedCall call);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> unexpected_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool allow_unused_ = false;
};

}  // namespace support

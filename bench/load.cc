// A crowd against the sandbox: N clients (each its own channel, as separate processes would
// be) calling ListInstances (first page), GetInstance and CreateInstance in the ratio 5:4:1
// for a while, through the generated stubs. Prints calls per second, p50 and p99 in
// milliseconds and the errors, one "key value" per line.
//   load ADDRESS TOKEN [--clients 16] [--seconds 30] [--fill N] [--writes 1]
// --writes 1: CreateInstance only.
// --fill N first creates instances until the app holds N (the operations of the sandbox's
// default duration end on their own).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orbelin/v1/compute.grpc.pb.h"

namespace {

using namespace orbelin::v1;
using Clock = std::chrono::steady_clock;

struct Result {
  std::vector<double> ms;
  long errors = 0;
};

std::unique_ptr<ComputeService::Stub> Connect(const std::string& address) {
  grpc::ChannelArguments args;
  // A channel of its own per client: no subchannel shared between them.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return ComputeService::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

void Authorize(grpc::ClientContext& ctx, const std::string& token) {
  ctx.AddMetadata("authorization", "Bearer " + token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: load ADDRESS TOKEN [--clients N] [--seconds S] [--fill N] [--writes 1]\n");
    return 2;
  }
  const std::string address = argv[1], token = argv[2];
  int clients = 16, seconds = 30;
  long fill = -1;
  bool writes_only = false;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "--fill") fill = std::atol(argv[i + 1]);
    if (flag == "--writes") writes_only = std::atoi(argv[i + 1]) != 0;
  }

  auto stub = Connect(address);
  if (fill >= 0) {
    grpc::ClientContext ctx;
    Authorize(ctx, token);
    ListInstancesRequest req;
    ListInstancesResponse answer;
    if (!stub->ListInstances(&ctx, req, &answer).ok()) return 1;
    // Side by side, so filling thousands takes seconds.
    std::atomic<long> next{answer.meta().total()};
    std::vector<std::thread> fillers;
    for (int t = 0; t < 8; ++t) {
      fillers.emplace_back([&] {
        auto own = Connect(address);
        for (long i; (i = next.fetch_add(1)) < fill;) {
          grpc::ClientContext c;
          Authorize(c, token);
          CreateInstanceRequest create;
          create.mutable_instance()->set_name("fill-" + std::to_string(i));
          Operation op;
          if (const auto st = own->CreateInstance(&c, create, &op); !st.ok()) {
            std::fprintf(stderr, "fill: %s\n", st.error_message().c_str());
            std::abort();
          }
        }
      });
    }
    for (auto& t : fillers) t.join();
  }
  // An instance every Get can find.
  std::string known;
  {
    grpc::ClientContext ctx;
    Authorize(ctx, token);
    CreateInstanceRequest create;
    create.mutable_instance()->set_name("load-target");
    Operation op;
    if (!stub->CreateInstance(&ctx, create, &op).ok()) return 1;
    known = op.resource_id();
  }

  std::vector<Result> results(clients);
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      auto own = Connect(address);
      std::mt19937 pick(static_cast<unsigned>(t) * 7919u + 1u);
      Result& r = results[t];
      while (Clock::now() < end) {
        const int which =
            writes_only ? 9 : static_cast<int>(pick() % 10);  // 0-4 list, 5-8 get, 9 create
        grpc::ClientContext ctx;
        Authorize(ctx, token);
        const auto start = Clock::now();
        grpc::Status status;
        if (which < 5) {
          ListInstancesRequest req;
          ListInstancesResponse answer;
          status = own->ListInstances(&ctx, req, &answer);
        } else if (which < 9) {
          GetInstanceRequest req;
          req.set_id(known);
          Instance answer;
          status = own->GetInstance(&ctx, req, &answer);
        } else {
          CreateInstanceRequest req;
          req.mutable_instance()->set_name("load");
          Operation answer;
          status = own->CreateInstance(&ctx, req, &answer);
        }
        r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!status.ok()) ++r.errors;
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<double> all;
  long errors = 0;
  for (const Result& r : results) {
    all.insert(all.end(), r.ms.begin(), r.ms.end());
    errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))];
  };
  std::printf("calls %zu\ncalls_per_second %.0f\np50_ms %.1f\np99_ms %.1f\nerrors %ld\n",
              all.size(), all.size() / static_cast<double>(seconds), at(0.50), at(0.99), errors);
  return 0;
}

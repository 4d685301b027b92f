// What every run pays before it parses a word: building the whole command tree.
#include <benchmark/benchmark.h>

#include <sstream>

#include "cmd/kit/app.h"

namespace {

void BM_BuildCommandTree(benchmark::State& state) {
  std::ostringstream sink;
  size_t commands = 0;
  for (auto _ : state) {
    auto root = cmd::NewRootWithREST(sink, nullptr, nullptr);
    std::vector<const cli::Command*> todo = {root.get()};
    commands = 0;
    while (!todo.empty()) {
      const cli::Command* c = todo.back();
      todo.pop_back();
      ++commands;
      for (const auto& child : c->Commands()) todo.push_back(child.get());
    }
    benchmark::DoNotOptimize(root);
  }
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_BuildCommandTree);

}  // namespace

BENCHMARK_MAIN();

// The sandbox's store under calls at once: calls that share a commit keep each other's changes
// and lose only their own when they fail, ids are never given twice (even by another process's
// connection), counts follow every change, and a read-only call cannot change anything.
#include "sandbox/core/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "support/cli.h"

namespace {

TEST(Store, CallsAtOnceKeepWhatTheyAcknowledgedAndLoseOnlyTheirOwnFailure) {
  support::TempDir dir;
  const std::string path = dir.Path() + "/sandbox.db";
  std::set<std::string> kept;
  {
    sandbox::Store store(path);
    std::mutex mu;
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          std::string id;
          const bool fails = i % 7 == 3;
          try {
            store.Tx([&] {
              id = store.NextID("i-");
              store.Put("instance", "app", id, "t" + std::to_string(t));
              if (fails) throw std::runtime_error("refused");
            });
          } catch (const std::runtime_error&) {
            continue;
          }
          std::lock_guard<std::mutex> lock(mu);
          EXPECT_TRUE(kept.insert(id).second) << id << " given twice";
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(store.Count("instance", "app"), static_cast<int64_t>(kept.size()));
    int64_t seen = 0;
    store.Read([&] { seen = static_cast<int64_t>(store.List("instance", "app").size()); });
    EXPECT_EQ(seen, static_cast<int64_t>(kept.size()));
  }
  // Opened again, it holds exactly what was acknowledged, and counts it.
  sandbox::Store again(path);
  std::set<std::string> stored;
  for (const sandbox::Row& r : again.List("instance", "app")) stored.insert(r.id);
  EXPECT_EQ(stored, kept);
  EXPECT_EQ(again.Count("instance", "app"), static_cast<int64_t>(kept.size()));
}

TEST(Store, AnotherConnectionsChangesAreSeenAndItsIdsNotGivenAgain) {
  support::TempDir dir;
  const std::string path = dir.Path() + "/sandbox.db";
  sandbox::Store server(path);
  std::string first, theirs, next;
  server.Tx([&] {
    first = server.NextID("sp-");
    server.Put("principal", "", first, "{}");
  });
  {
    // `orbelin-sandbox principal create` writes beside a running sandbox.
    sandbox::Store other(path);
    other.Tx([&] {
      theirs = other.NextID("sp-");
      other.Put("principal", "", theirs, "{}");
    });
  }
  server.Tx([&] {
    next = server.NextID("sp-");
    server.Put("principal", "", next, "{}");
  });
  EXPECT_EQ(std::set<std::string>({first, theirs, next}).size(), 3u);
  EXPECT_EQ(server.Count("principal", ""), 3);
}

// Calls run on whichever thread leads the shared transaction: one that starts a transaction
// of its own inside is refused (not left waiting for itself), and only it is undone.
TEST(Store, ATransactionInsideACallIsRefusedAndOnlyThatCallIsUndone) {
  support::TempDir dir;
  sandbox::Store store(dir.Path() + "/sandbox.db");
  std::atomic<int> refused{0}, kept{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = "i-" + std::to_string(t) + "-" + std::to_string(i);
        try {
          store.Tx([&] {
            store.Put("instance", "app", id, "x");
            if (i % 5 == 0) store.Tx([] {});
          });
          ++kept;
        } catch (const orbelin::Error& e) {
          EXPECT_NE(std::string(e.what()).find("a transaction inside a transaction"),
                    std::string::npos)
              << e.what();
          ++refused;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(refused, 40);
  EXPECT_EQ(store.Count("instance", "app"), kept.load());
  EXPECT_EQ(static_cast<int>(store.List("instance", "app").size()), kept.load());
  EXPECT_FALSE(store.Get("instance", "i-0-0"));
  EXPECT_TRUE(store.Get("instance", "i-0-1"));
}

TEST(Store, AReadOnlyCallCannotChangeAnything) {
  support::TempDir dir;
  sandbox::Store store(dir.Path() + "/sandbox.db");
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { store.Put("instance", "app", "i-1", "x"); },
           [&] { store.Delete("instance", "i-1"); },
           [&] { store.NextID("i-"); },
           [&] { store.Tx([] {}); },
       }) {
    EXPECT_THROW(store.Read(change), orbelin::Error);
  }
  EXPECT_TRUE(store.List("instance").empty());
}

}  // namespace

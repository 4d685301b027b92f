// sandbox::Store: all state of the sandbox in one SQLite database (WAL, busy timeout), resources
// kept as serialized protobuf messages keyed by kind and id with the app they belong to. Every
// change runs in one transaction. Thread-safe: one connection behind a mutex, its statements
// prepared once and kept.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct Row {
  std::string id;
  std::string app;
  std::string data;
  int64_t seq = 0;  // the row's place in the list order (Get leaves it 0)
};

class Store {
 public:
  // The statements prepared once and kept, by their text.
  using Statements = std::map<const char*, sqlite3_stmt*>;

  // Opens (creating when missing) the database at path. Throws orbelin::Error.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn in one IMMEDIATE transaction, committed when fn returns and rolled back when it
  // throws (the exception goes on). Calls inside fn must not start another transaction.
  void Tx(const std::function<void()>& fn);

  std::optional<Row> Get(const std::string& kind, const std::string& id);
  // Rows of kind in insertion order; app empty: of every app.
  std::vector<Row> List(const std::string& kind, const std::string& app = "");
  // One page of the rows of kind in app: those after the row of list order `after` (0: from
  // the start), at most limit of them; and how many rows there are in all.
  // newest_first: the rows before `after` (0: from the newest), newest first.
  std::vector<Row> ListAfter(const std::string& kind, const std::string& app, int64_t after,
                             int limit, bool newest_first = false);
  int64_t Count(const std::string& kind, const std::string& app);
  void Put(const std::string& kind, const std::string& app, const std::string& id,
           const std::string& data);
  void Delete(const std::string& kind, const std::string& id);
  // "<prefix><n>" with n counting per prefix from 1, never reused.
  std::string NextID(const std::string& prefix);
  // Small settings: the seed marker, keys' ids.
  std::optional<std::string> Meta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);

 private:
  void Exec(const char* sql);
  // The app of a row, without reading its data; none when there is no such row.
  std::optional<std::string> AppOf(const std::string& kind, const std::string& id);
  // Moves a kept count by change (nothing when that count is not kept).
  void Counted(const std::string& kind, const std::string& app, int64_t change);
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  Statements kept_;
  // Count's answers, moved by every insert and delete made through this store (one server per
  // folder writes the resources); dropped when a transaction is undone.
  std::map<std::pair<std::string, std::string>, int64_t> counts_;
};

}  // namespace sandbox

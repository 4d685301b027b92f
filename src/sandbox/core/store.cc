#include "sandbox/core/store.h"

#include <cstdint>

#include "base/error.h"

namespace sandbox {
namespace {

// A statement of the store's, prepared once and kept (the same few statements run on every
// call: compiling them again was half of SQLite's time under load), reset with its bindings
// cleared on every way out of its use.
class Stmt {
 public:
  Stmt(Store::Statements& kept, sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt*& s = kept[sql];
    if (s == nullptr &&
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      s = nullptr;
      throw orbelin::Error(std::string("store: ") + sqlite3_errmsg(db));
    }
    s_ = s;
  }
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  bool Step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw orbelin::Error(std::string("store: ") + sqlite3_errmsg(db_));
  }
  std::string Text(int col) {
    const void* p = sqlite3_column_blob(s_, col);
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
  }
  int64_t Int(int col) { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

Store::Store(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw orbelin::Error("open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  Exec(
      "CREATE TABLE IF NOT EXISTS resources (kind TEXT NOT NULL, id TEXT NOT NULL, "
      "app TEXT NOT NULL, data BLOB NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (kind, id))");
  Exec("CREATE INDEX IF NOT EXISTS resources_app ON resources (kind, app, seq)");
  // The next row's place is MAX(seq) + 1: without this index every insert read the whole table.
  Exec("CREATE INDEX IF NOT EXISTS resources_seq ON resources (seq)");
  Exec("CREATE TABLE IF NOT EXISTS counters (prefix TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  Exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)");
}

Store::~Store() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw orbelin::Error("store: " + msg);
  }
}

void Store::Tx(const std::function<void()>& fn) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(kept_, db_, "BEGIN IMMEDIATE").Step();
  try {
    fn();
  } catch (...) {
    try {
      Stmt(kept_, db_, "ROLLBACK").Step();
    } catch (const orbelin::Error&) {
      // Already rolled back by SQLite itself (a full disk, an I/O error): nothing to undo.
    }
    counts_.clear();  // may hold counts of the changes just undone
    throw;
  }
  Stmt(kept_, db_, "COMMIT").Step();
}

std::optional<Row> Store::Get(const std::string& kind, const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt s(kept_, db_, "SELECT id, app, data FROM resources WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return Row{s.Text(0), s.Text(1), s.Text(2)};
}

std::vector<Row> Store::List(const std::string& kind, const std::string& app) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt s(kept_, db_,
         app.empty()
             ? "SELECT id, app, data, seq FROM resources WHERE kind = ? ORDER BY seq"
             : "SELECT id, app, data, seq FROM resources WHERE kind = ? AND app = ? ORDER BY seq");
  s.Bind(1, kind);
  if (!app.empty()) s.Bind(2, app);
  std::vector<Row> rows;
  while (s.Step()) rows.push_back(Row{s.Text(0), s.Text(1), s.Text(2), s.Int(3)});
  return rows;
}

std::vector<Row> Store::ListAfter(const std::string& kind, const std::string& app, int64_t after,
                                  int limit, bool newest_first) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt s(kept_, db_,
         newest_first ? "SELECT id, app, data, seq FROM resources WHERE kind = ? AND app = ? AND "
                        "seq < ? ORDER BY seq DESC LIMIT ?"
                      : "SELECT id, app, data, seq FROM resources WHERE kind = ? AND app = ? AND "
                        "seq > ? ORDER BY seq LIMIT ?");
  const int64_t bound = newest_first && after == 0 ? INT64_MAX : after;
  s.Bind(1, kind).Bind(2, app).Bind(3, bound).Bind(4, static_cast<int64_t>(limit));
  std::vector<Row> rows;
  while (s.Step()) rows.push_back(Row{s.Text(0), s.Text(1), s.Text(2), s.Int(3)});
  return rows;
}

int64_t Store::Count(const std::string& kind, const std::string& app) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Kept until the next change: reading a long list page by page counts it once, not once a
  // page (a count walks the whole index).
  if (auto it = counts_.find({kind, app}); it != counts_.end()) return it->second;
  Stmt s(kept_, db_, "SELECT COUNT(*) FROM resources WHERE kind = ? AND app = ?");
  s.Bind(1, kind).Bind(2, app);
  s.Step();
  return counts_[{kind, app}] = s.Int(0);
}

void Store::Put(const std::string& kind, const std::string& app, const std::string& id,
                const std::string& data) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Counts kept are moved, not dropped: a list's count after each insert would walk the index.
  const std::optional<std::string> before = AppOf(kind, id);
  if (before && *before != app) Counted(kind, *before, -1);
  if (!before || *before != app) Counted(kind, app, +1);
  // An update keeps the row's place in the list order.
  Stmt s(kept_, db_,
         "INSERT INTO resources (kind, id, app, data, seq) VALUES (?, ?, ?, ?, "
         "(SELECT COALESCE(MAX(seq), 0) + 1 FROM resources)) "
         "ON CONFLICT (kind, id) DO UPDATE SET app = excluded.app, data = excluded.data");
  s.Bind(1, kind).Bind(2, id).Bind(3, app).Bind(4, data);
  s.Step();
}

void Store::Delete(const std::string& kind, const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (const std::optional<std::string> before = AppOf(kind, id)) Counted(kind, *before, -1);
  Stmt s(kept_, db_, "DELETE FROM resources WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  s.Step();
}

std::optional<std::string> Store::AppOf(const std::string& kind, const std::string& id) {
  Stmt s(kept_, db_, "SELECT app FROM resources WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void Store::Counted(const std::string& kind, const std::string& app, int64_t change) {
  if (auto it = counts_.find({kind, app}); it != counts_.end()) it->second += change;
}

std::string Store::NextID(const std::string& prefix) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt s(kept_, db_,
         "INSERT INTO counters (prefix, n) VALUES (?, 1) ON CONFLICT (prefix) DO UPDATE SET "
         "n = n + 1 RETURNING n");
  s.Bind(1, prefix);
  s.Step();
  return prefix + std::to_string(s.Int(0));
}

std::optional<std::string> Store::Meta(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt s(kept_, db_, "SELECT value FROM meta WHERE key = ?");
  s.Bind(1, key);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void Store::SetMeta(const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt s(kept_, db_,
         "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
         "value = excluded.value");
  s.Bind(1, key).Bind(2, value);
  s.Step();
}

}  // namespace sandbox

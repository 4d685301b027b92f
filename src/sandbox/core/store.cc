#include "sandbox/core/store.h"

#include <chrono>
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

namespace {

// The reading a thread is in (Store::Read): its store and connection.
struct Reading {
  const Store* store = nullptr;
  Store::Conn* conn = nullptr;
};
thread_local Reading reading;

sqlite3* Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    const std::string msg = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw orbelin::Error("open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

// The connection a statement of this thread goes through: its reading's, or the writer's
// (locked meanwhile). A change inside a reading is refused: reads go without a write lock.
class Store::Use {
 public:
  Use(Store& s, bool writes) {
    if (reading.store == &s) {
      if (writes) throw orbelin::Error("store: a change inside a read-only call");
      conn = reading.conn;
    } else {
      lock_ = std::unique_lock<std::recursive_mutex>(s.mu_);
      conn = &s.writer_;
    }
  }
  Conn* conn;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

Store::Store(const std::string& path) : path_(path) {
  writer_.db = Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    // Checkpoints (the log's pages copied into the database, with an fsync) are made by a
    // thread of their own, beside the writer and the readers: made by the committing call,
    // each held every other change back for milliseconds.
    Exec("PRAGMA wal_autocheckpoint=0");
    Reload();
  } catch (...) {
    Close(writer_);
    throw;
  }
  checkpointer_ = std::thread([this] { Checkpoints(); });
}

void Store::Reload() {
  // A state put in place under a running server (orbelin-sandbox state import) may be of an
  // older sandbox: what it lacks is made here as well as at the start.
  Exec(
      "CREATE TABLE IF NOT EXISTS resources (kind TEXT NOT NULL, id TEXT NOT NULL, "
      "app TEXT NOT NULL, data BLOB NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (kind, id))");
  Exec("CREATE INDEX IF NOT EXISTS resources_app ON resources (kind, app, seq)");
  // The next row's place is MAX(seq) + 1: without this index every insert read the whole
  // table.
  Exec("CREATE INDEX IF NOT EXISTS resources_seq ON resources (seq)");
  Exec("CREATE TABLE IF NOT EXISTS counters (prefix TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  Exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)");
  Exec(
      "CREATE TABLE IF NOT EXISTS notes (kind TEXT NOT NULL, id TEXT NOT NULL, "
      "data BLOB NOT NULL, PRIMARY KEY (kind, id)) WITHOUT ROWID");
  // Every list's count, once: from here on each change moves its count, so a count costs the
  // same whatever the list holds.
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  Stmt s(writer_.kept, writer_.db, "SELECT kind, app, COUNT(*) FROM resources GROUP BY kind, app");
  while (s.Step()) counts[{s.Text(0), s.Text(1)}] = s.Int(2);
  {
    std::lock_guard<std::mutex> lock(counts_mu_);
    counts_ = std::move(counts);
  }
  Stmt last(writer_.kept, writer_.db, "SELECT COALESCE(MAX(seq), 0) FROM resources");
  last.Step();
  last_seq_ = last.Int(0);
  next_ids_.clear();
  changes_.fetch_add(1, std::memory_order_acq_rel);
  Stmt version(writer_.kept, writer_.db, "PRAGMA data_version");
  version.Step();
  data_version_ = version.Int(0);
}

void Store::Checkpoints() {
  sqlite3* db = nullptr;
  try {
    db = Open(path_, SQLITE_OPEN_READWRITE);
  } catch (const orbelin::Error&) {
    return;  // the writer checkpoints when it closes
  }
  std::unique_lock<std::mutex> lock(checkpoint_mu_);
  uint64_t done = 0;
  while (!stopping_) {
    checkpoint_due_.wait_for(lock, std::chrono::milliseconds(200));
    const uint64_t now = commits_.load(std::memory_order_acquire);
    if (now == done) continue;
    done = now;
    lock.unlock();
    // Passive: copies what no reader still needs, and waits for no one.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  lock.unlock();
  sqlite3_close(db);
}

void Store::Close(Conn& c) {
  for (auto& [sql, stmt] : c.kept) sqlite3_finalize(stmt);
  c.kept.clear();
  sqlite3_close(c.db);
  c.db = nullptr;
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(checkpoint_mu_);
    stopping_ = true;
  }
  checkpoint_due_.notify_one();
  if (checkpointer_.joinable()) checkpointer_.join();
  for (auto& r : readers_) Close(*r);
  Close(writer_);
}

void Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(writer_.db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw orbelin::Error("store: " + msg);
  }
}

void Store::Read(const std::function<void()>& fn) {
  if (reading.store == this) return fn();
  Conn* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    }
  }
  if (c == nullptr) {
    auto fresh = std::make_unique<Conn>();
    fresh->db = Open(path_, SQLITE_OPEN_READONLY);
    c = fresh.get();
    std::lock_guard<std::mutex> lock(pool_mu_);
    readers_.push_back(std::move(fresh));
  }
  // One snapshot for the whole call: what it reads is one state, however many reads it makes.
  Stmt(c->kept, c->db, "BEGIN").Step();
  reading = {this, c};
  const auto done = [&] {
    reading = {};
    try {
      Stmt(c->kept, c->db, "COMMIT").Step();
    } catch (const orbelin::Error&) {
      // Nothing was changed; the snapshot ends with the connection's next BEGIN.
    }
    std::lock_guard<std::mutex> lock(pool_mu_);
    idle_.push_back(c);
  };
  try {
    fn();
  } catch (...) {
    done();
    throw;
  }
  done();
}

// Calls that arrive while another runs share its transaction, and are run by one thread: the
// first to arrive leads, running each call queued behind it in a savepoint of its own (undone
// alone when it throws) and committing once for all of them. A commit and the pages it writes
// are paid once per group, the writer is not handed from thread to thread between calls, and
// no call returns before the commit that holds its changes has succeeded.
void Store::Tx(const std::function<void()>& fn) {
  if (reading.store == this) throw orbelin::Error("store: a change inside a read-only call");
  Call me;
  me.fn = &fn;
  std::unique_lock<std::mutex> queue(queue_mu_);
  if (leader_ == std::this_thread::get_id()) {
    throw orbelin::Error("store: a transaction inside a transaction");
  }
  // cppcheck-suppress danglingLifetime ; taken off the queue by the leader before it is done
  queue_.push_back(&me);
  if (leading_) {
    me.woken.wait(queue, [&] { return me.done || me.lead; });
  } else {
    leading_ = true;
    me.lead = true;
  }
  if (!me.done) Lead(queue);
  if (me.error) std::rethrow_exception(me.error);
}

void Store::Lead(std::unique_lock<std::mutex>& queue) {
  leader_ = std::this_thread::get_id();
  std::vector<Call*> ran, finished;  // in the open transaction; and those done with
  const auto next = [&]() -> Call* {
    // A group is kept short so that waiting for its commit stays short.
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (queue_.empty() || ran.size() >= 64) return nullptr;
    Call* c = queue_.front();
    queue_.pop_front();
    return c;
  };
  // The transaction is gone (SQLite undid it, or it could not begin): what ran in it is lost.
  const auto undone = [&] {
    for (Call* c : ran) {
      c->error = std::make_exception_ptr(orbelin::Error("store: the transaction was undone"));
    }
    finished.insert(finished.end(), ran.begin(), ran.end());
    ran.clear();
    EndGroup();
  };
  queue.unlock();
  {
    std::lock_guard<std::recursive_mutex> writer(mu_);
    Statements& kept = writer_.kept;
    sqlite3* db = writer_.db;
    while (Call* c = next()) {
      try {
        if (!open_) Begin();
        Stmt(kept, db, "SAVEPOINT call").Step();
      } catch (...) {
        c->error = std::current_exception();
        finished.push_back(c);
        try {
          if (open_) Stmt(kept, db, "ROLLBACK").Step();
        } catch (const orbelin::Error&) {
          // Already rolled back by SQLite itself.
        }
        undone();
        continue;
      }
      const auto pending_before = pending_;
      try {
        (*c->fn)();
        Stmt(kept, db, "RELEASE call").Step();
        ran.push_back(c);
      } catch (...) {
        c->error = std::current_exception();
        finished.push_back(c);
        pending_ = pending_before;
        try {
          Stmt(kept, db, "ROLLBACK TO call").Step();
          Stmt(kept, db, "RELEASE call").Step();
        } catch (const orbelin::Error&) {
          // SQLite undid the whole transaction itself (a full disk, an I/O error): the
          // group's other calls are lost with it, and fail.
          undone();
        }
      }
    }
    if (open_) {
      if (const std::optional<std::string> failure = Commit()) {
        for (Call* c : ran) {
          c->error = std::make_exception_ptr(orbelin::Error("store: " + *failure));
        }
      }
    }
    finished.insert(finished.end(), ran.begin(), ran.end());
  }
  queue.lock();
  leader_ = {};
  for (Call* c : finished) {
    c->done = true;
    c->woken.notify_one();
  }
  // Those that came meanwhile are led by the first of them.
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->lead = true;
    queue_.front()->woken.notify_one();
  }
}

void Store::Begin() {
  Statements& kept = writer_.kept;
  sqlite3* db = writer_.db;
  Stmt(kept, db, "BEGIN IMMEDIATE").Step();
  // Another process committed (`orbelin-sandbox principal create`): what is kept in memory is
  // read again.
  int64_t version = 0;
  {
    Stmt v(kept, db, "PRAGMA data_version");
    v.Step();
    version = v.Int(0);
  }
  if (version != data_version_) {
    try {
      Reload();
    } catch (...) {
      Stmt(kept, db, "ROLLBACK").Step();
      throw;
    }
  }
  open_ = true;
  pending_.clear();
}

std::optional<std::string> Store::Commit() {
  try {
    for (const std::string& prefix : unsaved_ids_) SaveID(&writer_, prefix, next_ids_[prefix]);
    unsaved_ids_.clear();
    Stmt(writer_.kept, writer_.db, "COMMIT").Step();
  } catch (const orbelin::Error& e) {
    unsaved_ids_.clear();
    try {
      Stmt(writer_.kept, writer_.db, "ROLLBACK").Step();
    } catch (const orbelin::Error&) {
      // Already rolled back by SQLite itself.
    }
    EndGroup();
    return e.what();
  }
  {
    std::lock_guard<std::mutex> lock(counts_mu_);
    for (const auto& [key, change] : pending_) counts_[key] += change;
  }
  commits_.fetch_add(1, std::memory_order_acq_rel);
  EndGroup();
  return std::nullopt;
}

void Store::EndGroup() {
  pending_.clear();
  open_ = false;
}

std::optional<Row> Store::Get(const std::string& kind, const std::string& id) {
  Use u(*this, false);
  Stmt s(u.conn->kept, u.conn->db, "SELECT id, app, data FROM resources WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return Row{s.Text(0), s.Text(1), s.Text(2)};
}

std::vector<Row> Store::List(const std::string& kind, const std::string& app) {
  Use u(*this, false);
  Stmt s(u.conn->kept, u.conn->db,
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
  Use u(*this, false);
  Stmt s(u.conn->kept, u.conn->db,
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
  const std::pair<std::string, std::string> key{kind, app};
  int64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(counts_mu_);
    if (auto it = counts_.find(key); it != counts_.end()) n = it->second;
  }
  // The writer sees its own transaction's changes; a reading sees what was last committed.
  if (reading.store != this) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) n += it->second;
  }
  return n;
}

void Store::Put(const std::string& kind, const std::string& app, const std::string& id,
                const std::string& data) {
  Use u(*this, true);
  if (watched_.count(kind) != 0) changes_.fetch_add(1, std::memory_order_acq_rel);
  const std::optional<std::string> before = AppOf(kind, id);
  if (before == app) {
    // Only the data changes: the row keeps its place, and no index is written.
    Stmt update(u.conn->kept, u.conn->db,
                "UPDATE resources SET data = ? WHERE kind = ? AND id = ?");
    update.Bind(1, data).Bind(2, kind).Bind(3, id);
    update.Step();
    return;
  }
  if (before) Counted(kind, *before, -1);
  Counted(kind, app, +1);
  // A row moved to another app keeps its place in the list order. A place given to a change
  // that was undone is skipped, which leaves the order as it was.
  Stmt s(u.conn->kept, u.conn->db,
         "INSERT INTO resources (kind, id, app, data, seq) VALUES (?, ?, ?, ?, ?) "
         "ON CONFLICT (kind, id) DO UPDATE SET app = excluded.app, data = excluded.data");
  s.Bind(1, kind).Bind(2, id).Bind(3, app).Bind(4, data).Bind(5, ++last_seq_);
  s.Step();
}

void Store::Delete(const std::string& kind, const std::string& id) {
  Use u(*this, true);
  if (watched_.count(kind) != 0) changes_.fetch_add(1, std::memory_order_acq_rel);
  Stmt s(u.conn->kept, u.conn->db, "DELETE FROM resources WHERE kind = ? AND id = ? RETURNING app");
  s.Bind(1, kind).Bind(2, id);
  std::optional<std::string> before;
  if (s.Step()) before = s.Text(0);
  // Stepped to its end: the statement is finished before it is kept for the next delete.
  while (s.Step()) {
  }
  if (before) Counted(kind, *before, -1);
}

std::optional<std::string> Store::AppOf(const std::string& kind, const std::string& id) {
  Stmt s(writer_.kept, writer_.db, "SELECT app FROM resources WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void Store::Counted(const std::string& kind, const std::string& app, int64_t change) {
  if (open_) {
    pending_[{kind, app}] += change;
  } else {
    // A change outside a transaction is committed as it is made.
    std::lock_guard<std::mutex> lock(counts_mu_);
    counts_[{kind, app}] += change;
  }
}

std::string Store::NextID(const std::string& prefix) {
  Use u(*this, true);
  auto it = next_ids_.find(prefix);
  if (it == next_ids_.end()) {
    Stmt s(u.conn->kept, u.conn->db, "SELECT n FROM counters WHERE prefix = ?");
    s.Bind(1, prefix);
    it = next_ids_.emplace(prefix, s.Step() ? s.Int(0) : 0).first;
  }
  const int64_t n = ++it->second;
  // Written once per transaction (SaveIDs), not once per id: an id is never given twice, even
  // when the change that took it is undone.
  if (open_) {
    unsaved_ids_.insert(prefix);
  } else {
    SaveID(u.conn, prefix, n);
  }
  return prefix + std::to_string(n);
}

void Store::SaveID(Conn* c, const std::string& prefix, int64_t n) {
  Stmt s(c->kept, c->db,
         "INSERT INTO counters (prefix, n) VALUES (?, ?) ON CONFLICT (prefix) DO UPDATE SET "
         "n = MAX(n, excluded.n)");
  s.Bind(1, prefix).Bind(2, n);
  s.Step();
}

std::optional<std::string> Store::Note(const std::string& kind, const std::string& id) {
  Use u(*this, false);
  Stmt s(u.conn->kept, u.conn->db, "SELECT data FROM notes WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void Store::SetNote(const std::string& kind, const std::string& id, const std::string& data) {
  Use u(*this, true);
  Stmt s(u.conn->kept, u.conn->db,
         "INSERT INTO notes (kind, id, data) VALUES (?, ?, ?) ON CONFLICT (kind, id) DO UPDATE "
         "SET data = excluded.data");
  s.Bind(1, kind).Bind(2, id).Bind(3, data);
  s.Step();
}

void Store::DropNote(const std::string& kind, const std::string& id) {
  Use u(*this, true);
  Stmt s(u.conn->kept, u.conn->db, "DELETE FROM notes WHERE kind = ? AND id = ?");
  s.Bind(1, kind).Bind(2, id);
  s.Step();
}

std::vector<std::pair<std::string, std::string>> Store::Notes(const std::string& kind) {
  Use u(*this, false);
  Stmt s(u.conn->kept, u.conn->db, "SELECT id, data FROM notes WHERE kind = ? ORDER BY id");
  s.Bind(1, kind);
  std::vector<std::pair<std::string, std::string>> notes;
  while (s.Step()) notes.emplace_back(s.Text(0), s.Text(1));
  return notes;
}

void Store::MoveRowsToNotes(const std::string& kind) {
  if (List(kind).empty()) return;
  Tx([&] {
    Stmt copy(writer_.kept, writer_.db,
              "INSERT INTO notes (kind, id, data) SELECT kind, id, data FROM resources WHERE "
              "kind = ? ON CONFLICT (kind, id) DO NOTHING");
    copy.Bind(1, kind);
    copy.Step();
    for (const Row& r : List(kind)) Delete(kind, r.id);
  });
}

std::optional<std::string> Store::Meta(const std::string& key) {
  Use u(*this, false);
  Stmt s(u.conn->kept, u.conn->db, "SELECT value FROM meta WHERE key = ?");
  s.Bind(1, key);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

void Store::SetMeta(const std::string& key, const std::string& value) {
  Use u(*this, true);
  Stmt s(u.conn->kept, u.conn->db,
         "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
         "value = excluded.value");
  s.Bind(1, key).Bind(2, value);
  s.Step();
}

}  // namespace sandbox

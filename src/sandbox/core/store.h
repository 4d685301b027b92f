// sandbox::Store: all state of the sandbox in one SQLite database (WAL, busy timeout), resources
// kept as serialized protobuf messages keyed by kind and id with the app they belong to. Every
// change runs in one transaction. Thread-safe: changes go through one writing connection behind
// a mutex, calls that arrive together sharing a transaction; read-only calls each go through a
// reading connection of their own, side by side. Statements are prepared once per connection
// and kept.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

struct Row {
  std::string id;
  std::string app;
  std::string data;
  int64_t seq = 0;  // the row's place in the list order (Get leaves it 0)
};

// Meta keys of a state kept in a file (orbelin-sandbox state export): the format it is written
// in, and the marks an import leaves for the running server and the server answers with.
inline constexpr const char* kStateFormatMeta = "state-format";
inline constexpr const char* kImportedMeta = "state:imported";
inline constexpr const char* kReloadedMeta = "state:reloaded";

class Store {
 public:
  // The statements prepared once and kept, by their text.
  using Statements = std::map<const char*, sqlite3_stmt*>;
  struct Conn {
    sqlite3* db = nullptr;
    Statements kept;
  };

  // Opens (creating when missing) the database at path. Throws orbelin::Error.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn in a transaction: its changes are committed when Tx returns and undone when fn
  // throws (the exception goes on). Calls that arrive meanwhile share one IMMEDIATE
  // transaction, each in a savepoint of its own; Tx returns only after the commit, and throws
  // when the commit fails. Calls inside fn must not start another transaction. fn may run on
  // another thread (the group's first, which runs them all) while this one waits for it.
  void Tx(const std::function<void()>& fn);
  // Runs fn on one snapshot through a reading connection, beside other readings and the
  // writer. Inside fn every read goes through it, and a change throws.
  void Read(const std::function<void()>& fn);

  std::optional<Row> Get(const std::string& kind, const std::string& id);
  // Rows of kind in insertion order; app empty: of every app.
  std::vector<Row> List(const std::string& kind, const std::string& app = "");
  // One page of the rows of kind in app: those after the row of list order `after` (0: from
  // the start), at most limit of them; and how many rows there are in all.
  // newest_first: the rows before `after` (0: from the newest), newest first.
  std::vector<Row> ListAfter(const std::string& kind, const std::string& app, int64_t after,
                             int limit, bool newest_first = false);
  // How many rows of kind app holds: kept in memory and moved by every change, as committed
  // (in a reading) or as the writer's transaction has it (elsewhere).
  int64_t Count(const std::string& kind, const std::string& app);
  void Put(const std::string& kind, const std::string& app, const std::string& id,
           const std::string& data);
  void Delete(const std::string& kind, const std::string& id);
  // Notes: what the sandbox keeps beside a record for itself (what an operation does when it
  // ends), keyed by kind and id. Never listed or counted, and cheaper to write than a row:
  // one index, no list place.
  std::optional<std::string> Note(const std::string& kind, const std::string& id);
  void SetNote(const std::string& kind, const std::string& id, const std::string& data);
  void DropNote(const std::string& kind, const std::string& id);
  // Every note of kind, by id.
  std::vector<std::pair<std::string, std::string>> Notes(const std::string& kind);
  // Rows of kind kept by an older sandbox become notes of the same kind (once; in a
  // transaction of their own).
  void MoveRowsToNotes(const std::string& kind);
  // "<prefix><n>" with n counting per prefix from 1, never reused.
  std::string NextID(const std::string& prefix);
  // Small settings: the seed marker, keys' ids.
  std::optional<std::string> Meta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);

  // Kinds whose every change moves Changes(): what a cache of their rows checks before it
  // trusts itself. Set once, before serving.
  void Watch(std::set<std::string> kinds) { watched_ = std::move(kinds); }
  // Moves with every insert or delete of a watched kind, as it is made (inside its
  // transaction, so before anyone else can read it); an undone one moves it too.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  class Use;
  void Exec(const char* sql);
  // The checkpointing thread: a passive checkpoint a few times a second while commits come.
  void Checkpoints();
  static void Close(Conn& c);
  // Reads what is kept in memory (counts, the next list place and ids) from the database.
  void Reload();
  static void SaveID(Conn* c, const std::string& prefix, int64_t n);
  // A call waiting to run in the shared transaction (Tx), and how it ended.
  struct Call {
    const std::function<void()>* fn = nullptr;
    std::exception_ptr error;
    bool done = false, lead = false;
    std::condition_variable woken;
  };
  // Runs the calls queued, this one's first, in transactions of up to 64, then hands the lead
  // to the first that came meanwhile. Called with queue_mu_ held, returns with it held.
  void Lead(std::unique_lock<std::mutex>& queue);
  // Begins the shared transaction (the writer held), reading again what is kept in memory when
  // another process has committed.
  void Begin();
  // Commits the group in progress; why it failed, which fails every call of it.
  std::optional<std::string> Commit();
  // The group in progress has ended, committed or undone.
  void EndGroup();
  // The app of a row, without reading its data; none when there is no such row. Writer only.
  std::optional<std::string> AppOf(const std::string& kind, const std::string& id);
  // Moves the count of (kind, app) by change: in the transaction's pending changes, or at once
  // outside one.
  void Counted(const std::string& kind, const std::string& app, int64_t change);

  std::string path_;
  std::recursive_mutex mu_;  // the writer
  Conn writer_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::vector<Conn*> idle_;
  // Every list's count as committed (one server per folder writes the resources), and what the
  // open transaction changes in it (dropped when it is undone, a call's share when that call's
  // savepoint is).
  std::mutex counts_mu_;
  std::map<std::pair<std::string, std::string>, int64_t> counts_;
  std::map<std::pair<std::string, std::string>, int64_t> pending_;
  std::set<std::string> watched_;
  std::atomic<uint64_t> changes_{0};
  // The transaction shared by calls that arrive together (Tx), and the calls queued for it.
  bool open_ = false;
  std::mutex queue_mu_;
  std::deque<Call*> queue_;
  bool leading_ = false;    // a thread is running the queued calls
  std::thread::id leader_;  // which (a call inside a call is refused)
  std::atomic<uint64_t> commits_{0};
  // The writer's next list place and ids, kept in memory; the ids taken in the open
  // transaction are written when it commits.
  int64_t last_seq_ = 0;
  int64_t data_version_ = 0;  // SQLite's, as last read: another connection's commit moves it
  std::map<std::string, int64_t> next_ids_;
  std::set<std::string> unsaved_ids_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_due_;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace sandbox

#include "sandbox/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "sandbox/control.h"
#include "sandbox/core/store.h"
#include "sandbox/core/world.h"
#include "sandbox/server.h"

namespace sandbox {
namespace {

// 'ORBS': a state file of this sandbox, told apart from any other SQLite database.
constexpr int kApplicationID = 0x4f524253;

struct DB {
  sqlite3* db = nullptr;
  DB(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw orbelin::Error("open " + path + ": " + why);
    }
    sqlite3_busy_timeout(db, 10000);
  }
  ~DB() { sqlite3_close(db); }
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void Exec(const std::string& sql, const std::string& what) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string why = err ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      throw orbelin::Error(what + ": " + why);
    }
  }
  // The first column of the first row of sql with blobs bound to its parameters, as text;
  // empty when there is none (or sql does not apply to this file: no meta table). Keys and
  // values go in as blobs, as the store keeps them (a text of the same letters is another key).
  std::string One(const std::string& sql, std::initializer_list<std::string> blobs = {}) {
    sqlite3_stmt* s = Prepared(sql, blobs);
    std::string v;
    if (s != nullptr && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return v;
  }
  // Runs one statement with blobs bound; throws "what: why" when it fails.
  void Run(const std::string& sql, std::initializer_list<std::string> blobs,
           const std::string& what) {
    sqlite3_stmt* s = Prepared(sql, blobs);
    const int rc = s != nullptr ? sqlite3_step(s) : SQLITE_ERROR;
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw orbelin::Error(what + ": " + sqlite3_errmsg(db));
  }
  std::string Meta(const std::string& key) {
    return One("SELECT value FROM meta WHERE key = ?", {key});
  }
  void SetMeta(const std::string& key, const std::string& value, const std::string& what) {
    Run("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", {key, value}, what);
  }

 private:
  sqlite3_stmt* Prepared(const std::string& sql, std::initializer_list<std::string> blobs) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    int i = 0;
    for (const std::string& b : blobs) {
      sqlite3_bind_blob(s, ++i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    return s;
  }
};

// Copies the whole of from into to in one step: one snapshot of from, one transaction on to.
void Copy(DB& from, DB& to, const std::string& what) {
  sqlite3_backup* b = sqlite3_backup_init(to.db, "main", from.db, "main");
  if (b == nullptr) throw orbelin::Error(what + ": " + sqlite3_errmsg(to.db));
  const int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw orbelin::Error(what + ": " + sqlite3_errstr(rc));
}

// A file beside path for writing it whole before it takes path's place.
std::string Beside(const std::string& path) { return path + ".part-" + crypto::RandomString(8); }

struct Removed {
  std::string path;
  ~Removed() {
    for (const char* end : {"", "-journal", "-wal", "-shm"}) unlink((path + end).c_str());
  }
};

// Checks that file is a state this sandbox wrote, whole. Throws orbelin::Error naming it.
void CheckState(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw orbelin::Error(file + ": no such state file");
  }
  DB in(file, SQLITE_OPEN_READONLY);
  if (in.One("PRAGMA application_id") != std::to_string(kApplicationID)) {
    throw orbelin::Error(file + " is not a state exported by orbelin-sandbox state export");
  }
  const std::string format = in.Meta(kStateFormatMeta);
  bool known = false;
  for (int f = kOldestStateFormat; f <= kStateFormat && !known; ++f) {
    known = format == std::to_string(f);
  }
  if (!known) {
    throw orbelin::Error(
        fmt::format("{} holds a state of format {}; this orbelin-sandbox reads formats {} to {}",
                    file, format.empty() ? "unknown" : format, kOldestStateFormat, kStateFormat));
  }
  const std::string integrity = in.One("PRAGMA integrity_check");
  if (integrity != "ok") {
    throw orbelin::Error(file + " fails its integrity check: " + integrity);
  }
}

}  // namespace

void ExportState(const std::string& dir, const std::string& file) {
  OpenDataDir(dir, false);
  const std::string part = Beside(file);
  Removed cleanup{part};
  {
    DB from(dir + "/sandbox.db", SQLITE_OPEN_READONLY);
    DB to(part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
    Copy(from, to, "export " + dir);
    // One file that stands alone: no write-ahead log beside it.
    to.Exec("PRAGMA journal_mode = DELETE", "export");
    to.Exec(fmt::format("PRAGMA application_id = {}", kApplicationID), "export");
    to.SetMeta(kStateFormatMeta, std::to_string(kStateFormat), "export");
    to.Run("DELETE FROM meta WHERE key IN (?, ?)", {kImportedMeta, kReloadedMeta}, "export");
  }
  const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  if (rename(part.c_str(), file.c_str()) != 0) throw orbelin::SystemError("write", file, errno);
}

void ImportState(const std::string& dir, const std::string& file) {
  CheckState(file);
  OpenDataDir(dir, true);
  // The file's state with the mark the server answers once it serves it, in a copy of its
  // own: the file given is only read.
  const std::string mark = crypto::RandomString(16);
  const std::string staged = Beside(dir + "/import");
  Removed cleanup{staged};
  {
    DB from(file, SQLITE_OPEN_READONLY);
    DB copy(staged, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
    Copy(from, copy, "import " + file);
    copy.Exec("PRAGMA application_id = 0", "import " + file);
    copy.SetMeta(kImportedMeta, mark, "import " + file);
  }
  {
    DB from(staged, SQLITE_OPEN_READONLY);
    DB live(dir + "/sandbox.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The live store stays in write-ahead mode, as the server keeps it.
    live.Exec("PRAGMA journal_mode = WAL", "import");
    Copy(from, live, "import into " + dir);
  }
  const auto r = RunningOn(dir);
  if (!r) return;
  if (kill(r->pid, SIGHUP) != 0) throw orbelin::SystemError("signal the sandbox", dir, errno);
  DB live(dir + "/sandbox.db", SQLITE_OPEN_READONLY);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (live.Meta(kReloadedMeta) != mark) {
    if (std::chrono::steady_clock::now() > until) {
      throw orbelin::Error(fmt::format(
          "the sandbox (pid {}) has not taken the new state within 15s; see {}/sandbox.log", r->pid,
          dir));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ResetState(const std::string& dir) {
  OpenDataDir(dir, false);
  // A new sandbox's state, seeded in a folder of its own beside this one, then imported.
  char tmpl[] = "/tmp/orbelin-sandbox-seed-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw orbelin::SystemError("mkdtemp", tmpl, errno);
  const std::string seed = tmpl;
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{seed};
  {
    Options opts;
    opts.data_dir = seed;
    World w(opts);
  }
  const std::string file = seed + "/state";
  ExportState(seed, file);
  ImportState(dir, file);
}

}  // namespace sandbox

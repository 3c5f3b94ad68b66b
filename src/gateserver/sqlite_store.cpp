// SQLite implementation of Store: one connection, WAL, one mutex around it.
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <vector>

#include "gateserver/store.h"
#include "rpc/random_bytes.h"

namespace px::gate {
namespace {

// Runs on every open. The IF NOT EXISTS clauses leave an existing file's tables alone. The rid
// CHECK limits RIDs to nine digits, the range RidForHid draws from.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS clients (
  rid INTEGER PRIMARY KEY CHECK (rid BETWEEN 100000000 AND 999999999),
  hid TEXT NOT NULL UNIQUE,
  login_info BLOB,
  client_data BLOB,
  created TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rid INTEGER NOT NULL,
  login TEXT NOT NULL,
  feedback_type INTEGER NOT NULL,
  message TEXT NOT NULL,
  related_to BLOB NOT NULL,
  received TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS user_params (
  login TEXT PRIMARY KEY,
  params BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS device_keys (
  login TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  bound TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Layout versions (PRAGMA user_version): 1 = names compared without ASCII case.
constexpr int kLayoutVersion = 1;

// Login names and HIDs are equal when they differ only in ASCII letter case.
std::string FoldedKey(std::string_view name) {
  // Every login key that is written or looked up goes through this fold, so rows and queries agree
  // on one spelling.
  return FoldedStoreKey(name);
}

// One prepared statement, finalized on scope exit; only bound parameters.
class Stmt {
 public:
  // A failed prepare throws before construction ends, so no destructor runs for that statement.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail("prepare");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) Fail("bind");
    return *this;
  }
  Stmt& BindText(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    if (sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) Fail("bind");
    return *this;
  }
  Stmt& BindBlob(int i, std::string_view v) {
    if (sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) Fail("bind");
    return *this;
  }
  // True while a row is available.
  bool Step() {
    // Any code other than ROW or DONE throws, including constraint violations; StepCode lets
    // RidForHid see those codes instead.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail("step");
  }
  // Returns the result code of the step (for constraint handling).
  int StepCode() { return sqlite3_step(stmt_); }
  std::int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string Blob(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    // A NULL column and an empty blob both come back as an empty string; GetColumn tests IsNull
    // first to tell them apart.
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw StoreError(std::string("store: ") + what + " failed: " + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Each public method holds mu_ for its whole run, so statements on the one connection never
// interleave.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) {
    // A failed open may still return a handle carrying the error message; it is closed before the
    // throw.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("store: cannot open database: " + msg);
    }
    // Waits up to 5 s on a lock held by another connection to the same file before a step fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // The check runs before the schema is executed, so nothing is written to a damaged file.
    CheckIntact(path);
    char* err = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      sqlite3_close(db_);
      throw StoreError("store: cannot create schema: " + msg);
    }
    // A migration that throws partway has an open transaction; the rollback undoes its steps, and
    // the next open tries again.
    try {
      Migrate();
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteStore() override { sqlite3_close(db_); }

  // A damaged file is refused before anything is written to it: the gateway must not start
  // on half its RIDs, nor replace them with a fresh database.
  void CheckIntact(const std::string& path) {
    std::string problem;
    sqlite3_stmt* st = nullptr;
    // quick_check(1) reports at most one problem. A first row reading "ok" means none was found.
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &st, nullptr) != SQLITE_OK) {
      problem = sqlite3_errmsg(db_);
    } else {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!text || std::string_view(text) != "ok") problem = text ? text : "check failed";
      } else if (rc != SQLITE_DONE) {
        problem = sqlite3_errmsg(db_);
      }
    }
    sqlite3_finalize(st);
    if (problem.empty()) return;
    sqlite3_close(db_);
    // The constructor that called this is about to throw and no destructor will run, so the handle
    // is closed here.
    db_ = nullptr;
    throw StoreError("store: the database " + path + " is damaged or not a database (" + problem +
                     "); restore it from a backup or move it away");
  }

  std::int32_t RidForHid(std::string_view hid, bool create) override {
    std::lock_guard lock(mu_);
    {
      // NOCASE finds a HID spelled in any ASCII case, matching the case-insensitive unique index
      // built by Migrate.
      Stmt q(db_, "SELECT rid FROM clients WHERE hid = ?1 COLLATE NOCASE");
      q.BindText(1, hid);
      if (q.Step()) return static_cast<std::int32_t>(q.Int(0));
    }
    // A lookup without create returns 0, which lies outside the RID CHECK range and so never names
    // a client.
    if (!create) return 0;
    // A clash with an existing RID is rare; draw again (bounded).
    for (int attempt = 0; attempt < 64; ++attempt) {
      // The offset 100000000 and the bound 900000000 keep the draw inside the CHECK range
      // 100000000..999999999.
      const std::int32_t rid = static_cast<std::int32_t>(100000000 + RandomBelow(900000000));
      Stmt ins(db_, "INSERT INTO clients (rid, hid) VALUES (?1, ?2)");
      ins.Bind(1, rid).BindText(2, hid);
      const int rc = ins.StepCode();
      if (rc == SQLITE_DONE) return rid;
      // Extended result codes keep the primary code in the low byte, so any constraint failure
      // passes here; every other failure throws at once.
      if ((rc & 0xFF) != SQLITE_CONSTRAINT) throw StoreError(std::string("store: insert failed: ") + sqlite3_errmsg(db_));
      // Another connection to the file may have registered the HID meanwhile.
      Stmt again(db_, "SELECT rid FROM clients WHERE hid = ?1 COLLATE NOCASE");
      again.BindText(1, hid);
      if (again.Step())
        return static_cast<std::int32_t>(again.Int(0));
    }
    throw StoreError("store: no free RID found");
  }

  std::optional<std::string> HidForRid(std::int32_t rid) override {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT hid FROM clients WHERE rid = ?1");
    q.Bind(1, rid);
    if (!q.Step()) return std::nullopt;
    return q.Blob(0);
  }

  // Both columns are written as blobs and read back through Blob.
  void PutLoginInfo(std::int32_t rid, std::string_view code) override { PutColumn("login_info", rid, code); }
  std::optional<std::string> LoginInfo(std::int32_t rid) override { return GetColumn("login_info", rid); }
  void PutClientData(std::int32_t rid, std::string_view code) override { PutColumn("client_data", rid, code); }
  std::optional<std::string> ClientData(std::int32_t rid) override { return GetColumn("client_data", rid); }

  // Step throws on failure, so the returned rowid is always the row just inserted.
  std::int64_t AddFeedback(const FeedbackEntry& e) override {
    std::lock_guard lock(mu_);
    Stmt ins(db_,
             "INSERT INTO feedback (rid, login, feedback_type, message, related_to) VALUES (?1, ?2, ?3, ?4, ?5)");
    ins.Bind(1, e.rid).BindText(2, e.login).Bind(3, e.feedbackType).BindText(4, e.message).BindBlob(5, e.relatedTo);
    ins.Step();
    return sqlite3_last_insert_rowid(db_);
  }

  void PutUserParams(std::string_view login, std::string_view code) override {
    std::lock_guard lock(mu_);
    // An existing row under the folded login has its params replaced.
    Stmt up(db_,
            "INSERT INTO user_params (login, params) VALUES (?1, ?2) "
            "ON CONFLICT(login) DO UPDATE SET params = excluded.params");
    up.BindText(1, FoldedKey(login)).BindBlob(2, code);
    up.Step();
  }

  std::optional<std::string> UserParams(std::string_view login) override {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT params FROM user_params WHERE login = ?1");
    q.BindText(1, FoldedKey(login));
    if (!q.Step()) return std::nullopt;
    return q.Blob(0);
  }

  std::optional<std::string> DeviceKeyOf(std::string_view login) override {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT public_key FROM device_keys WHERE login = ?1");
    q.BindText(1, FoldedKey(login));
    if (!q.Step()) return std::nullopt;
    return q.Blob(0);
  }

  std::string BindDeviceKey(std::string_view login, std::string_view key) override {
    std::lock_guard lock(mu_);
    {
      // DO NOTHING keeps the first key bound to a login. The select then returns whichever key is
      // stored, so a caller compares it with its own to learn whether its key was bound.
      Stmt ins(db_, "INSERT INTO device_keys (login, public_key) VALUES (?1, ?2) ON CONFLICT(login) DO NOTHING");
      ins.BindText(1, FoldedKey(login)).BindBlob(2, key);
      ins.Step();
    }
    Stmt q(db_, "SELECT public_key FROM device_keys WHERE login = ?1");
    q.BindText(1, FoldedKey(login));
    if (!q.Step()) throw StoreError("store: device key binding lost");
    return q.Blob(0);
  }

  bool ForgetDeviceKey(std::string_view login) override {
    std::lock_guard lock(mu_);
    Stmt del(db_, "DELETE FROM device_keys WHERE login = ?1");
    del.BindText(1, FoldedKey(login));
    del.Step();
    // sqlite3_changes counts the rows of this DELETE alone, so true means a binding existed and is
    // gone.
    return sqlite3_changes(db_) > 0;
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw StoreError(std::string("store: migration failed: ") + msg);
    }
  }

  // Older databases told "host#abc" from "HOST#ABC": one client row per HID spelling and
  // parameter rows under unfolded names. Merges them into one row per name.
  void Migrate() {
    // Runs only while user_version is below kLayoutVersion. Everything from BEGIN IMMEDIATE to
    // COMMIT is one transaction, so a throw leaves the file as it was.
    int version = 0;
    {
      Stmt q(db_, "PRAGMA user_version");
      if (q.Step()) version = static_cast<int>(q.Int(0));
    }
    if (version >= kLayoutVersion) return;
    Exec("BEGIN IMMEDIATE");
    MergeClientsByFoldedHid();
    FoldParamLogins();
    // The index comes after the merge because rows whose HIDs differ only in case would make the
    // unique index fail.
    Exec("CREATE UNIQUE INDEX IF NOT EXISTS clients_hid_nocase ON clients (hid COLLATE NOCASE)");
    Exec(("PRAGMA user_version = " + std::to_string(kLayoutVersion)).c_str());
    Exec("COMMIT");
  }

  // The oldest row keeps its RID and spelling; a column it lacks is taken from the newest
  // duplicate that has it. Feedback naming a dropped RID moves to the kept one.
  void MergeClientsByFoldedHid() {
    struct Row {
      std::int64_t rid;
      bool hasInfo, hasData;
    };
    std::map<std::string, std::vector<Row>> byKey;
    {
      // Ordered by created, then rid, so the front of each group is the oldest row; rows created
      // at the same moment fall back to the lower RID.
      Stmt q(db_, "SELECT rid, hid, login_info IS NOT NULL, client_data IS NOT NULL FROM clients ORDER BY created, rid");
      while (q.Step()) byKey[FoldedKey(q.Blob(1))].push_back({q.Int(0), q.Int(2) != 0, q.Int(3) != 0});
    }
    for (auto& [key, rows] : byKey) {
      if (rows.size() < 2) continue;
      const Row& kept = rows.front();
      // Searches from the newest duplicate down to, but not including, the kept row. For example,
      // with a kept row A lacking login_info and duplicates B and C that both have it, A gets C's
      // value.
      const auto fillFromNewest = [&](const char* column, bool Row::*has) {
        if (kept.*has) return;
        for (auto it = rows.rbegin(); it != rows.rend() - 1; ++it) {
          if (!((*it).*has)) continue;
          const std::string sql = std::string("UPDATE clients SET ") + column + " = (SELECT " + column +
                                  " FROM clients WHERE rid = ?2) WHERE rid = ?1";
          Stmt up(db_, sql.c_str());
          up.Bind(1, kept.rid).Bind(2, it->rid);
          up.Step();
          return;
        }
      };
      fillFromNewest("login_info", &Row::hasInfo);
      fillFromNewest("client_data", &Row::hasData);
      for (std::size_t i = 1; i < rows.size(); ++i) {
        // Feedback is repointed before each duplicate row is deleted, so it follows the kept RID.
        Stmt fb(db_, "UPDATE feedback SET rid = ?1 WHERE rid = ?2");
        fb.Bind(1, kept.rid).Bind(2, rows[i].rid);
        fb.Step();
        Stmt del(db_, "DELETE FROM clients WHERE rid = ?1");
        del.Bind(1, rows[i].rid);
        del.Step();
      }
    }
  }

  // Parameters were read under the folded name already, so a folded row wins over the others.
  void FoldParamLogins() {
    std::vector<std::string> unfolded;
    {
      Stmt q(db_, "SELECT login FROM user_params ORDER BY rowid");
      while (q.Step()) {
        std::string login = q.Blob(0);
        if (FoldedKey(login) != login) unfolded.push_back(std::move(login));
      }
    }
    for (const std::string& login : unfolded) {
      // OR IGNORE skips the rename when the folded name is already taken, and the delete then
      // drops the unfolded row. With "Bob" and "bob", "bob" stays. With only "Bob" and "BOB", the
      // earlier row by rowid is renamed and the other is dropped.
      Stmt mv(db_, "UPDATE OR IGNORE user_params SET login = ?2 WHERE login = ?1");
      mv.BindText(1, login).BindText(2, FoldedKey(login));
      mv.Step();
      Stmt del(db_, "DELETE FROM user_params WHERE login = ?1");
      del.BindText(1, login);
      del.Step();
    }
  }

  // `column` is one of our own fixed names, never outside input.
  void PutColumn(const char* column, std::int32_t rid, std::string_view code) {
    std::lock_guard lock(mu_);
    // Only the column name is spliced into the SQL; both values are bound.
    const std::string sql = std::string("UPDATE clients SET ") + column + " = ?1 WHERE rid = ?2";
    Stmt up(db_, sql.c_str());
    up.BindBlob(1, code).Bind(2, rid);
    up.Step();
    // No changed row means no client has that RID.
    if (sqlite3_changes(db_) == 0) throw StoreError("store: unknown RID");
  }

  std::optional<std::string> GetColumn(const char* column, std::int32_t rid) {
    std::lock_guard lock(mu_);
    const std::string sql = std::string("SELECT ") + column + " FROM clients WHERE rid = ?1";
    Stmt q(db_, sql.c_str());
    q.Bind(1, rid);
    // A missing row and a NULL column both give nullopt.
    if (!q.Step() || q.IsNull(0)) return std::nullopt;
    return q.Blob(0);
  }

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace px::gate

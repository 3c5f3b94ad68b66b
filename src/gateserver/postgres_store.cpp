// PostgreSQL implementation of Store, shared by every node of a cluster.
//
// Names and HIDs are kept as bytes (bytea): the wire's UTF-8 may carry lone surrogates that a
// UTF-8 text column refuses. Case-blind lookups go through a folded key column folded here,
// never through the database's locale. The schema is migrated under an advisory lock so that
// nodes starting together take turns.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "gateserver/log.h"
#include "gateserver/store.h"
#include "rpc/random_bytes.h"

namespace px::gate {
namespace {

// One transaction each, in order; a step's number is its index + 1.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE clients (
  rid integer PRIMARY KEY CHECK (rid BETWEEN 100000000 AND 999999999),
  hid bytea NOT NULL,
  hid_key bytea NOT NULL UNIQUE,
  login_info bytea,
  client_data bytea,
  created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE feedback (
  id bigserial PRIMARY KEY,
  rid integer NOT NULL,
  login bytea NOT NULL,
  feedback_type integer NOT NULL,
  message bytea NOT NULL,
  related_to bytea NOT NULL,
  received timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE user_params (
  login_key bytea PRIMARY KEY,
  params bytea NOT NULL
);
CREATE TABLE device_keys (
  login_key bytea PRIMARY KEY,
  public_key bytea NOT NULL,
  bound timestamptz NOT NULL DEFAULT now()
);
)sql",
};

// Any constant shared by all nodes; only the migration takes it.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7064617365)";

// Lets unique_ptr own a PGresult, so each result is cleared when it leaves scope, including when
// Checked throws.
struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// Used for pooled idle connections and for a connection that failed to open.
struct PgConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnFree>;

// A parameter: bytes sent in binary form (bytea, or an integer in network order).
class Params {
 public:
  // The bytes are copied into an owned string, so the caller's view may end before the query runs;
  // zero bytes survive because lengths are sent along.
  Params& Bytes(std::string_view v) {
    values_.emplace_back(v);
    return *this;
  }
  Params& Int4(std::int32_t v) {
    // Binary int4 is big-endian: 123456789 (0x075BCD15) goes out as the bytes 07 5B CD 15;
    // negative values keep their two's-complement bits through the cast.
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
    values_.emplace_back(reinterpret_cast<const char*>(&n), sizeof n);
    return *this;
  }
  int Count() const { return static_cast<int>(values_.size()); }
  // These pointers are valid only while this Params lives and gets no more values; Run keeps it by
  // reference for the whole call.
  std::vector<const char*> Pointers() const {
    std::vector<const char*> out;
    for (const auto& v : values_)
      out.push_back(v.data());
    return out;
  }
  std::vector<int> Lengths() const {
    std::vector<int> out;
    for (const auto& v : values_)
      out.push_back(static_cast<int>(v.size()));
    return out;
  }

 private:
  std::vector<std::string> values_;
};

// Results come in binary form: bytea as its bytes, integers in network order.
std::string Bytes(const PGresult* r, int row, int col) {
  // The length comes from PQgetlength rather than strlen because binary bytea may hold zero bytes;
  // a NULL field reads as an empty string, so callers that care check PQgetisnull first.
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

std::int64_t Integer(const PGresult* r, int row, int col) {
  const char* p = PQgetvalue(r, row, col);
  // The width tells int4 (rid, version) from int8 (the bigserial id); any other width is refused.
  switch (PQgetlength(r, row, col)) {
    case 4: {
      std::uint32_t n;
      std::memcpy(&n, p, 4);
      return static_cast<std::int32_t>(ntohl(n));
    }
    case 8: {
      std::uint32_t hi, lo;
      std::memcpy(&hi, p, 4);
      std::memcpy(&lo, p + 4, 4);
      // Each half is converted on its own: for id 5 the high half is 0 and the low half 5, giving
      // 5.
      return static_cast<std::int64_t>((std::uint64_t{ntohl(hi)} << 32) | ntohl(lo));
    }
    default:
      throw StoreError("store: unexpected integer width from PostgreSQL");
  }
}

// Each public call borrows one pooled connection through a Lease for its duration and runs its
// statements in autocommit; only Migrate uses explicit transactions. Failures reach callers as
// StoreError.
class PostgresStore final : public Store {
 public:
  // Migrating on the first connection means a store that cannot connect or migrate throws here and
  // is never returned; that connection then joins the pool.
  explicit PostgresStore(std::string url) : url_(std::move(url)) {
    Lease lease(*this);
    Migrate(lease.conn);
  }

  std::int32_t RidForHid(std::string_view hid, bool create) override {
    // Lookups and inserts both use the folded key, so HIDs that differ only in case map to one
    // client.
    const std::string key = FoldedStoreKey(hid);
    Lease lease(*this);
    if (auto rid = FindRid(lease.conn, key))
      return *rid;
    if (!create)
      return 0;
    // Another node may register the same HID meanwhile: the unique key makes one insert win,
    // and the loser reads the winner's RID. An empty answer with no such row is a RID clash.
    for (int attempt = 0; attempt < 64; ++attempt) {
      // RandomBelow(900000000) gives 0 to 899999999, so the RID lies in 100000000..999999999, the
      // range the table's CHECK demands.
      const auto rid = static_cast<std::int32_t>(100000000 + RandomBelow(900000000));
      // DO NOTHING covers both a taken RID and a taken hid_key; in either case RETURNING yields no
      // row.
      auto r = Run(lease.conn,
                   "INSERT INTO clients (rid, hid, hid_key) VALUES ($1::integer, $2, $3) "
                   "ON CONFLICT DO NOTHING RETURNING rid",
                   Params().Int4(rid).Bytes(hid).Bytes(key));
      if (PQntuples(r.get()) == 1)
        return rid;
      // If the key now exists, another node won the race; otherwise only the random RID clashed
      // and a new one is drawn, up to 64 times.
      if (auto won = FindRid(lease.conn, key))
        return *won;
    }
    throw StoreError("store: no free RID found");
  }

  std::optional<std::string> HidForRid(std::int32_t rid) override {
    Lease lease(*this);
    auto r = Run(lease.conn, "SELECT hid FROM clients WHERE rid = $1::integer", Params().Int4(rid));
    if (PQntuples(r.get()) == 0)
      return std::nullopt;
    return Bytes(r.get(), 0, 0);
  }

  void PutLoginInfo(std::int32_t rid, std::string_view code) override {
    // PutColumn binds rid as $1 and the code as $2.
    PutColumn("UPDATE clients SET login_info = $2 WHERE rid = $1::integer", rid, code);
  }
  std::optional<std::string> LoginInfo(std::int32_t rid) override {
    return GetColumn("SELECT login_info FROM clients WHERE rid = $1::integer", rid);
  }
  void PutClientData(std::int32_t rid, std::string_view code) override {
    PutColumn("UPDATE clients SET client_data = $2 WHERE rid = $1::integer", rid, code);
  }
  std::optional<std::string> ClientData(std::int32_t rid) override {
    return GetColumn("SELECT client_data FROM clients WHERE rid = $1::integer", rid);
  }

  std::int64_t AddFeedback(const FeedbackEntry& e) override {
    Lease lease(*this);
    auto r = Run(lease.conn,
                 "INSERT INTO feedback (rid, login, feedback_type, message, related_to) "
                 "VALUES ($1::integer, $2, $3::integer, $4, $5) RETURNING id",
                 Params().Int4(e.rid).Bytes(e.login).Int4(e.feedbackType).Bytes(e.message).Bytes(e.relatedTo));
    return Integer(r.get(), 0, 0);
  }

  void PutUserParams(std::string_view login, std::string_view code) override {
    Lease lease(*this);
    // An upsert: a later call for the same folded login replaces the stored params.
    Run(lease.conn,
        "INSERT INTO user_params (login_key, params) VALUES ($1, $2) "
        "ON CONFLICT (login_key) DO UPDATE SET params = excluded.params",
        Params().Bytes(FoldedStoreKey(login)).Bytes(code));
  }

  std::optional<std::string> UserParams(std::string_view login) override {
    return GetByLogin("SELECT params FROM user_params WHERE login_key = $1", login);
  }

  std::optional<std::string> DeviceKeyOf(std::string_view login) override {
    return GetByLogin("SELECT public_key FROM device_keys WHERE login_key = $1", login);
  }

  std::string BindDeviceKey(std::string_view login, std::string_view key) override {
    // Returns the key actually stored, which may differ from the one offered: when a binding
    // already exists, DO NOTHING keeps it and the SELECT returns it, so callers compare the result
    // with their own key.
    Lease lease(*this);
    const std::string folded = FoldedStoreKey(login);
    Run(lease.conn, "INSERT INTO device_keys (login_key, public_key) VALUES ($1, $2) ON CONFLICT DO NOTHING",
        Params().Bytes(folded).Bytes(key));
    auto r = Run(lease.conn, "SELECT public_key FROM device_keys WHERE login_key = $1", Params().Bytes(folded));
    // Empty only if the row was deleted between the two statements, as ForgetDeviceKey does.
    if (PQntuples(r.get()) == 0)
      throw StoreError("store: device key binding lost");
    return Bytes(r.get(), 0, 0);
  }

  bool ForgetDeviceKey(std::string_view login) override {
    Lease lease(*this);
    auto r = Run(lease.conn, "DELETE FROM device_keys WHERE login_key = $1", Params().Bytes(FoldedStoreKey(login)));
    // PQcmdTuples gives the deleted-row count as text; "0" means no binding existed.
    return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
  }

 private:
  // Caps open_; a fifth concurrent caller waits in Acquire until a lease comes back or a slot
  // frees.
  static constexpr std::size_t kMaxConnections = 4;

  // A connection borrowed from the pool for one call; handed back when it is still sound.
  struct Lease {
    // If Acquire throws, the Lease never exists and Release is not called for it.
    explicit Lease(PostgresStore& s) : store(s), conn(s.Acquire()) {}
    ~Lease() { store.Release(conn); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PostgresStore& store;
    PGconn* conn;
  };

  // Takes the most recently returned idle connection when there is one; otherwise reserves a slot
  // by raising open_ under the lock, connects outside it, and on failure gives the slot back and
  // wakes one waiter.
  PGconn* Acquire() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConnections; });
      if (!idle_.empty()) {
        PGconn* c = idle_.back().release();
        idle_.pop_back();
        return c;
      }
      ++open_;
    }
    try {
      return Connect();
    } catch (...) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      throw;
    }
  }

  void Release(PGconn* c) {
    std::lock_guard lock(mu_);
    // A broken connection, or one left inside a transaction, is closed rather than pooled, which
    // frees its slot.
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
      idle_.emplace_back(c);
    } else {
      PQfinish(c);
      --open_;
    }
    // Wakes one waiter either way: it finds an idle connection or a free slot.
    cv_.notify_one();
  }

  // Called without the pool lock: connecting waits on the network.
  PGconn* Connect() {
    // connect_timeout comes first so that the URL may override it.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    // With expand_dbname set to 1 in the call below, a URI or key=value string given as dbname is
    // expanded into its parts, and later entries override earlier ones, so the URL may replace the
    // timeout and the application name.
    const char* values[] = {"5", "pexaldo-gateway", url_.c_str(), nullptr};
    PgConn c(PQconnectdbParams(keys, values, 1));
    // PQconnectdbParams returns null only when libpq cannot allocate the connection object.
    if (!c)
      throw StoreError("store: PostgreSQL: out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) {
      const std::string why = FirstLine(PQerrorMessage(c.get()));
      NoteLost(why);
      throw StoreError("store: cannot connect to PostgreSQL: " + why);
    }
    // Notices ("relation already exists, skipping") are no news for an operator.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    // Logs the restore only after a loss was noted, once per outage.
    if (lost_.exchange(false))
      LogLine("store: PostgreSQL connection restored");
    return c.release();
  }

  // A broken connection means the server went away: every idle one is as stale as this one,
  // so they go too and the next call starts afresh.
  void NoteLost(const std::string& why) {
    // The dropped connections are closed when stale is destroyed, after the lock is released.
    std::vector<PgConn> stale;
    {
      std::lock_guard lock(mu_);
      stale.swap(idle_);
      // open_ counted these idle connections, so it drops by as many; lent-out ones stay counted
      // until Release closes them.
      open_ -= stale.size();
      cv_.notify_all();
    }
    // exchange lets only the first failure of an outage write a log line.
    if (!lost_.exchange(true))
      LogLine("store: PostgreSQL connection lost: " + why + ", reconnecting");
  }

  static std::string FirstLine(const char* text) {
    std::string s = text ? text : "";
    // npos keeps the whole text when it has no newline.
    s = s.substr(0, s.find('\n'));
    return s.empty() ? "unknown error" : s;
  }

  // The primary message only: its details may quote stored values.
  PgResult Run(PGconn* c, const char* sql, const Params& params = Params()) {
    const auto values = params.Pointers();
    const auto lengths = params.Lengths();
    // Format 1 sends each parameter in binary; the final 1 asks for binary results, which Bytes
    // and Integer expect.
    const std::vector<int> formats(values.size(), 1);
    return Checked(
        c, PgResult(PQexecParams(c, sql, params.Count(), nullptr, values.data(), lengths.data(), formats.data(), 1)));
  }

  // Several statements of our own, without parameters (a migration step).
  PgResult RunScript(PGconn* c, const char* sql) { return Checked(c, PgResult(PQexec(c, sql))); }

  PgResult Checked(PGconn* c, PgResult r) {
    // A null result, as libpq gives when it cannot produce one, is treated as a fatal error.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      return r;
    // A dead connection empties the pool before the error is thrown; any other failure reports the
    // primary message and SQLSTATE.
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string why = FirstLine(PQerrorMessage(c));
      NoteLost(why);
      throw StoreError("store: PostgreSQL connection lost: " + why);
    }
    const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    throw StoreError(std::string("store: PostgreSQL: ") + (primary ? primary : "query failed") +
                     (state ? std::string(" (") + state + ")" : std::string()));
  }

  std::optional<std::int32_t> FindRid(PGconn* c, const std::string& key) {
    auto r = Run(c, "SELECT rid FROM clients WHERE hid_key = $1", Params().Bytes(key));
    if (PQntuples(r.get()) == 0)
      return std::nullopt;
    return static_cast<std::int32_t>(Integer(r.get(), 0, 0));
  }

  void PutColumn(const char* sql, std::int32_t rid, std::string_view code) {
    Lease lease(*this);
    auto r = Run(lease.conn, sql, Params().Int4(rid).Bytes(code));
    // No row updated means no client has this RID.
    if (std::strcmp(PQcmdTuples(r.get()), "0") == 0)
      throw StoreError("store: unknown RID");
  }

  std::optional<std::string> GetColumn(const char* sql, std::int32_t rid) {
    Lease lease(*this);
    auto r = Run(lease.conn, sql, Params().Int4(rid));
    // A NULL column, such as login_info never set, reads as absent, just like an unknown RID.
    if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0))
      return std::nullopt;
    return Bytes(r.get(), 0, 0);
  }

  std::optional<std::string> GetByLogin(const char* sql, std::string_view login) {
    Lease lease(*this);
    auto r = Run(lease.conn, sql, Params().Bytes(FoldedStoreKey(login)));
    if (PQntuples(r.get()) == 0)
      return std::nullopt;
    return Bytes(r.get(), 0, 0);
  }

  void Migrate(PGconn* c) {
    // Each pass applies at most one step in its own transaction and holds the advisory lock until
    // COMMIT; a node that arrives meanwhile waits, then re-reads the version and finds the step
    // done.
    const int target = static_cast<int>(std::size(kMigrations));
    for (;;) {
      Run(c, "BEGIN");
      try {
        Run(c, kMigrationLock);
        Run(c, "CREATE TABLE IF NOT EXISTS px_schema (version integer NOT NULL)");
        auto r = Run(c, "SELECT version FROM px_schema");
        int version = 0;
        // On a first run px_schema is empty, so a version-0 row is inserted.
        if (PQntuples(r.get()) == 0)
          Run(c, "INSERT INTO px_schema (version) VALUES (0)");
        else
          version = static_cast<int>(Integer(r.get(), 0, 0));
        // Refusing a newer schema keeps an older gateway from writing to tables it does not know.
        if (version > target)
          throw StoreError("store: the PostgreSQL schema is newer than this gateway");
        if (version < target) {
          RunScript(c, kMigrations[version]);
          Run(c, "UPDATE px_schema SET version = $1::integer", Params().Int4(version + 1));
        }
        Run(c, "COMMIT");
        // With one step: version 0 runs step 1 and returns, since 0 + 1 >= 1; a database already
        // at 1 commits nothing new and returns.
        if (version + 1 >= target)
          return;
      } catch (...) {
        // Rolls back only while the connection stands, so Release can pool it as idle; the error
        // is then passed on.
        if (PQstatus(c) == CONNECTION_OK)
          PQclear(PQexec(c, "ROLLBACK"));
        throw;
      }
    }
  }

  const std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PgConn> idle_;
  // Counts idle and lent-out connections together; never exceeds kMaxConnections.
  std::size_t open_ = 0;  // idle and lent out
  // Atomic because Connect and NoteLost read and set it without holding mu_.
  std::atomic<bool> lost_{false};
};

}  // namespace

// Throws StoreError when the first connection or the migration fails.
std::unique_ptr<Store> OpenPostgresStore(const std::string& url) {
  return std::make_unique<PostgresStore>(url);
}

}  // namespace px::gate

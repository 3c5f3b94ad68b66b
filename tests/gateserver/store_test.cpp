#include "gateserver/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include "../support/postgres_server.h"
#include "gateserver/log.h"
#include "test_gateway.h"

namespace px::gate {
namespace {

// One database of each kind; Open() gives another store object on the same data, as a
// restarted gateway or a second node would have.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual std::unique_ptr<Store> Open() = 0;
};

class SqliteBackend final : public StoreBackend {
 public:
  ~SqliteBackend() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<Store> Open() override { return OpenSqliteStore((dir_ / "store.db").string()); }

 private:
  std::filesystem::path dir_ = px::testing::MakeTempDir();
};

// One server for the whole suite, a fresh database for each test.
class PostgresBackend final : public StoreBackend {
 public:
  PostgresBackend() {
    static int counter = 0;
    url_ = Server().NewDatabase("store" + std::to_string(++counter));
  }
  std::unique_ptr<Store> Open() override { return OpenPostgresStore(url_); }
  static px::testing::TestPostgres& Server() {
    static px::testing::TestPostgres server;
    return server;
  }

 private:
  std::string url_;
};

enum class Kind { Sqlite, Postgres };

class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Sqlite)
      backend_ = std::make_unique<SqliteBackend>();
    else
      backend_ = std::make_unique<PostgresBackend>();
  }
  std::unique_ptr<Store> Open() { return backend_->Open(); }

 private:
  std::unique_ptr<StoreBackend> backend_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Kind::Sqlite, Kind::Postgres), [](const auto& info) {
  return info.param == Kind::Sqlite ? "Sqlite" : "Postgres";
});

TEST_P(StoreTest, RidsAreUniqueAndSurviveReopening) {
  std::set<std::int32_t> rids;
  std::int32_t first = 0;
  {
    auto store = Open();
    EXPECT_EQ(store->RidForHid("HID-0", false), 0);
    for (int i = 0; i < 200; ++i) {
      const std::int32_t rid = store->RidForHid("HID-" + std::to_string(i), true);
      EXPECT_GE(rid, 100000000);
      EXPECT_LE(rid, 999999999);
      rids.insert(rid);
    }
    first = store->RidForHid("HID-0", true);
    store->PutLoginInfo(first, "RE=0;");
    store->PutClientData(first, "RE=1;a:I=1;");
    EXPECT_THROW(store->PutClientData(123, "RE=0;"), StoreError);
    EXPECT_GT(store->AddFeedback({first, "HOST#x", 2, "it's \"quoted\"; DROP TABLE clients;--", "x"}), 0);
    store->PutUserParams("HOST#x", "RE=0;");
  }
  EXPECT_EQ(rids.size(), 200u);
  auto store = Open();
  EXPECT_EQ(store->RidForHid("HID-0", false), first);
  EXPECT_EQ(store->HidForRid(first), "HID-0");
  EXPECT_EQ(store->LoginInfo(first), "RE=0;");
  EXPECT_EQ(store->ClientData(first), "RE=1;a:I=1;");
  EXPECT_EQ(store->UserParams("HOST#x"), "RE=0;");
  EXPECT_FALSE(store->HidForRid(5));
  EXPECT_FALSE(store->UserParams("nobody"));
}

// A database from before names were compared without letter case: two RIDs for one HID in
// two spellings, parameters under unfolded names.
TEST(SqliteStore, OldDatabaseWithCaseDuplicatesIsMerged) {
  const auto dir = px::testing::MakeTempDir();
  const std::string path = (dir / "old.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, R"sql(
    CREATE TABLE clients (rid INTEGER PRIMARY KEY, hid TEXT NOT NULL UNIQUE, login_info BLOB, client_data BLOB,
                          created TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE feedback (id INTEGER PRIMARY KEY AUTOINCREMENT, rid INTEGER NOT NULL, login TEXT NOT NULL,
                           feedback_type INTEGER NOT NULL, message TEXT NOT NULL, related_to BLOB NOT NULL,
                           received TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE user_params (login TEXT PRIMARY KEY, params BLOB NOT NULL);
    INSERT INTO clients (rid, hid, created) VALUES (222222222, '00ab12cd', '2024-05-01 10:00:00');
    INSERT INTO clients (rid, hid, login_info, created) VALUES (333333333, '00AB12cd', 'RE=0;', '2025-01-01 10:00:00');
    INSERT INTO clients (rid, hid, client_data, created) VALUES (111111111, '00AB12CD', 'RE=1;c:I=1;', '2023-01-01 10:00:00');
    INSERT INTO clients (rid, hid, created) VALUES (444444444, '00FFEE', '2023-01-01 10:00:00');
    INSERT INTO feedback (rid, login, feedback_type, message, related_to) VALUES (333333333, 'x', 0, 'm', '');
    INSERT INTO user_params VALUES ('host#00ab12cd', 'RE=1;a:I=1;'), ('HOST#00AB12CD', 'RE=1;a:I=2;'),
                                   ('Ctrl#00ab12cd', 'RE=1;b:I=3;');
  )sql", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  for (int open = 0; open < 2; ++open) {  // the second opening finds nothing left to do
    auto store = OpenSqliteStore(path);
    for (const char* spelling : {"00ab12cd", "00AB12CD", "00Ab12cD"}) EXPECT_EQ(store->RidForHid(spelling, true), 111111111);
    EXPECT_EQ(store->HidForRid(111111111), "00AB12CD");  // the oldest row's spelling
    EXPECT_FALSE(store->HidForRid(222222222));
    EXPECT_FALSE(store->HidForRid(333333333));
    EXPECT_EQ(store->LoginInfo(111111111), "RE=0;");         // taken from the newer duplicate
    EXPECT_EQ(store->ClientData(111111111), "RE=1;c:I=1;");  // its own kept
    EXPECT_EQ(store->RidForHid("00ffee", false), 444444444);
    EXPECT_EQ(store->UserParams("host#00AB12cd"), "RE=1;a:I=2;");  // the row that was read so far
    EXPECT_EQ(store->UserParams("CTRL#00AB12CD"), "RE=1;b:I=3;");
  }
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rid FROM feedback", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 111111111);
  sqlite3_finalize(q);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

TEST_P(StoreTest, DeviceKeyBindingsIgnoreLetterCase) {
  auto store = Open();
  EXPECT_FALSE(store->DeviceKeyOf("HOST#AB"));
  EXPECT_EQ(store->BindDeviceKey("host#ab", "key-1"), "key-1");
  EXPECT_EQ(store->BindDeviceKey("HOST#AB", "key-2"), "key-1");  // the first key stays
  EXPECT_EQ(store->DeviceKeyOf("Host#Ab"), "key-1");
  EXPECT_TRUE(store->ForgetDeviceKey("HOST#AB"));
  EXPECT_FALSE(store->ForgetDeviceKey("HOST#AB"));
  EXPECT_EQ(store->BindDeviceKey("HOST#AB", "key-2"), "key-2");
}

// Two nodes (two store objects) registering one HID at once, in different letter cases, and
// other HIDs alongside: one RID per HID, the first spelling kept.
TEST_P(StoreTest, RacingRegistrationsOfOneHidGiveOneRid) {
  auto nodeA = Open();
  auto nodeB = Open();
  constexpr int kThreads = 8, kHids = 20;
  std::vector<std::vector<std::int32_t>> seen(kThreads, std::vector<std::int32_t>(kHids));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& node = t % 2 ? *nodeA : *nodeB;
      for (int h = 0; h < kHids; ++h)
        seen[t][h] = node.RidForHid((t % 3 ? "race-hid-" : "RACE-HID-") + std::to_string(h), true);
    });
  }
  for (auto& th : threads)
    th.join();
  std::set<std::int32_t> distinct;
  for (int h = 0; h < kHids; ++h) {
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(seen[t][h], seen[0][h]) << "HID " << h;
    distinct.insert(seen[0][h]);
    const auto hid = nodeA->HidForRid(seen[0][h]);
    ASSERT_TRUE(hid);
    EXPECT_EQ(FoldedStoreKey(*hid), "RACE-HID-" + std::to_string(h));
  }
  EXPECT_EQ(distinct.size(), std::size_t{kHids});
}

// Names and stored values reach the database as bytes: UTF-8 with lone surrogates (as the wire
// encodes them), NUL bytes and quotes come back unchanged.
TEST_P(StoreTest, ValuesComeBackByteForByte) {
  auto store = Open();
  const std::string odd("\xED\xA0\x80 it's \"x\"\0\xFF", 14);
  const std::int32_t rid = store->RidForHid(odd, true);
  EXPECT_EQ(store->HidForRid(rid), odd);
  EXPECT_EQ(store->RidForHid(odd, false), rid);
  store->PutClientData(rid, odd);
  EXPECT_EQ(store->ClientData(rid), odd);
  store->PutUserParams(odd, odd);
  EXPECT_EQ(store->UserParams(odd), odd);
  EXPECT_GT(store->AddFeedback({rid, odd, 1, odd, odd}), 0);
}

TEST(StoreOpening, UnreachableDatabaseIsAClearError) {
  EXPECT_THROW(OpenSqliteStore("/nonexistent-dir/x/y.db"), StoreError);
  // Port 1 on loopback: nobody listens there. The password never shows in the error.
  try {
    OpenPostgresStore("postgres://u:hunter2secret@127.0.0.1:1/db");
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to PostgreSQL"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2secret"), std::string::npos) << e.what();
  }
}

// The server restarts under a gateway: the call that meets the broken connection fails with a
// clear error, the following ones work on a new connection, and the log tells both.
TEST(PostgresStore, RecoversAfterTheServerRestarts) {
  px::testing::TestPostgres server;
  auto store = OpenPostgresStore(server.Url());
  const std::int32_t rid = store->RidForHid("HID-R", true);
  SetLogEnabled(true);
  ::testing::internal::CaptureStderr();
  server.Restart();
  std::string error;
  try {
    store->HidForRid(rid);
  } catch (const StoreError& e) {
    error = e.what();
  }
  EXPECT_EQ(store->HidForRid(rid), "HID-R");
  EXPECT_EQ(store->RidForHid("hid-r", true), rid);
  const std::string log = ::testing::internal::GetCapturedStderr();
  SetLogEnabled(false);
  EXPECT_NE(error.find("PostgreSQL connection lost"), std::string::npos) << error;
  EXPECT_NE(log.find("store: PostgreSQL connection lost: "), std::string::npos) << log;
  EXPECT_NE(log.find(", reconnecting"), std::string::npos) << log;
  EXPECT_NE(log.find("store: PostgreSQL connection restored"), std::string::npos) << log;
}

// Several gateways starting together on an empty database: the schema is made once.
TEST(PostgresStore, NodesStartingTogetherMigrateOnce) {
  px::testing::TestPostgres server;
  std::vector<std::thread> nodes;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    nodes.emplace_back([&] {
      try {
        OpenPostgresStore(server.Url())->RidForHid("HID", true);
      } catch (const StoreError& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& n : nodes)
    n.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace px::gate

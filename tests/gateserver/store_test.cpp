#include "gateserver/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "test_gateway.h"

namespace px::gate {
namespace {

TEST(SqliteStore, RidsAreUniqueAndSurviveReopening) {
  const auto dir = px::testing::MakeTempDir();
  const std::string path = (dir / "store.db").string();
  std::set<std::int32_t> rids;
  std::int32_t first = 0;
  {
    auto store = OpenSqliteStore(path);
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
  auto store = OpenSqliteStore(path);
  EXPECT_EQ(store->RidForHid("HID-0", false), first);
  EXPECT_EQ(store->HidForRid(first), "HID-0");
  EXPECT_EQ(store->LoginInfo(first), "RE=0;");
  EXPECT_EQ(store->ClientData(first), "RE=1;a:I=1;");
  EXPECT_EQ(store->UserParams("HOST#x"), "RE=0;");
  EXPECT_FALSE(store->HidForRid(5));
  EXPECT_FALSE(store->UserParams("nobody"));
  std::filesystem::remove_all(dir);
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

TEST(SqliteStore, DeviceKeyBindingsIgnoreLetterCase) {
  auto store = OpenSqliteStore(":memory:");
  EXPECT_FALSE(store->DeviceKeyOf("HOST#AB"));
  EXPECT_EQ(store->BindDeviceKey("host#ab", "key-1"), "key-1");
  EXPECT_EQ(store->BindDeviceKey("HOST#AB", "key-2"), "key-1");  // the first key stays
  EXPECT_EQ(store->DeviceKeyOf("Host#Ab"), "key-1");
  EXPECT_TRUE(store->ForgetDeviceKey("HOST#AB"));
  EXPECT_FALSE(store->ForgetDeviceKey("HOST#AB"));
  EXPECT_EQ(store->BindDeviceKey("HOST#AB", "key-2"), "key-2");
}

TEST(SqliteStore, UnopenableFileIsAClearError) {
  EXPECT_THROW(OpenSqliteStore("/nonexistent-dir/x/y.db"), StoreError);
}

}  // namespace
}  // namespace px::gate

#include "gateserver/store.h"

#include <gtest/gtest.h>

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

TEST(SqliteStore, UnopenableFileIsAClearError) {
  EXPECT_THROW(OpenSqliteStore("/nonexistent-dir/x/y.db"), StoreError);
}

}  // namespace
}  // namespace px::gate

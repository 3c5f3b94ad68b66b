// The update list's XML: what is read, what is refused, and how versions order.
#include "updater/update_list.h"

#include <gtest/gtest.h>

namespace px::updater {
namespace {

TEST(UpdateList, WrittenListReadsBackTheSame) {
  // One update with a file and script lines holding quotes, markup characters and a non-ASCII
  // letter, and one with no files or lines. The round trip shows that writing escapes these and
  // parsing restores them.
  const UpdateList list{"Pexaldo",
                        {{"1.2.3", true, {{"bin/pexaldo", 42, QByteArray(32, '\x11')}}, {"cp a b", "echo \"<&>\" ü"}},
                         {"1.3", false, {}, {}}}};
  const ParsedList parsed = ParseUpdateList(WriteUpdateList(list));
  ASSERT_TRUE(parsed.list) << parsed.error.toStdString();
  EXPECT_EQ(parsed.list->product, "Pexaldo");
  ASSERT_EQ(parsed.list->updates.size(), 2);
  const UpdateEntry& first = parsed.list->updates[0];
  EXPECT_EQ(first.version, "1.2.3");
  EXPECT_TRUE(first.needsTerminate);
  ASSERT_EQ(first.files.size(), 1);
  EXPECT_EQ(first.files[0].name, "bin/pexaldo");
  EXPECT_EQ(first.files[0].size, 42);
  // The 32-byte digest comes back as raw bytes.
  EXPECT_EQ(first.files[0].sha256, QByteArray(32, '\x11'));
  EXPECT_EQ(first.scriptLines, (QStringList{"cp a b", "echo \"<&>\" ü"}));
  EXPECT_FALSE(parsed.list->updates[1].needsTerminate);
}

TEST(UpdateList, MalformedListsAreRefusedWithTheReason) {
  // Sixty-four characters, the length of a hex SHA-256, so only the field under test is wrong in
  // those cases.
  const QByteArray hash(64, 'a');
  // Each case pairs an input with a substring its error must contain. They cover XML syntax
  // errors, a missing product, a wrong root and any DOCTYPE. They also cover a missing or
  // malformed version, a terminate missing or given as yes, and a negative size. The rest cover a
  // short hash, a line break or an element inside a script line, an unknown element, and a second
  // root element.
  const struct {
    QByteArray xml;
    const char* reason;
  } cases[] = {
      {"", "Premature end"},
      {"<updates product='P'>", "Premature end"},
      {"<updates/>", "no product"},
      {"<other product='P'/>", "root element"},
      {"<!DOCTYPE x [<!ENTITY a 'aaaa'>]><updates product='P'/>", "document type"},
      {"<updates product='P'><update terminate='true'/></updates>", "valid version"},
      {"<updates product='P'><update version='1.x' terminate='true'/></updates>", "valid version"},
      {"<updates product='P'><update version='1..2' terminate='true'/></updates>", "valid version"},
      {"<updates product='P'><update version='1'/></updates>", "terminate must be"},
      {"<updates product='P'><update version='1' terminate='yes'/></updates>", "terminate must be"},
      {"<updates product='P'><update version='1' terminate='true'><file name='a' size='-1' sha256='" + hash +
           "'/></update></updates>",
       "valid size"},
      {"<updates product='P'><update version='1' terminate='true'><file name='a' size='1' sha256='abc'/></update>"
       "</updates>",
       "valid sha256"},
      {"<updates product='P'><update version='1' terminate='true'><script><line>a&#10;b</line></script></update>"
       "</updates>",
       "line break"},
      {"<updates product='P'><update version='1' terminate='true'><script><line><b/></line></script></update>"
       "</updates>",
       "Expected character data"},
      {"<updates product='P'><update version='1' terminate='true'><run/></update></updates>", "unexpected <run>"},
      {"<updates product='P'/><updates product='Q'/>", "Extra content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    const ParsedList parsed = ParseUpdateList(c.xml);
    EXPECT_FALSE(parsed.list);
    EXPECT_TRUE(parsed.error.contains(c.reason)) << parsed.error.toStdString();
  }
}

TEST(UpdateList, FileNamesThatCouldLeaveTheFolderAreRefused) {
  // Refused: empty, absolute, any .. step, . or empty steps, a backslash, a drive-style colon, a
  // trailing slash and a tab. Allowed: a leading dot, dots inside a name and non-ASCII names.
  for (const char* name : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", "a//b", "a\\b", "C:x", "a/", "tab\tname"})
    EXPECT_FALSE(IsSafeFileName(name)) << name;
  for (const char* name : {"pexaldo", "lib/core.so", ".hidden", "a..b", "پکسالدو.txt"})
    EXPECT_TRUE(IsSafeFileName(name)) << name;
}

TEST(UpdateList, VersionsCompareAsDottedNumbers) {
  const struct {
    const char *a, *b;
    int order;
  } cases[] = {{"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"1.2.0.1", "1.2", 1}, {"0.9", "1", -1},
               {"2", "10", -1},    {"007", "7", 0},     {"1.0.0", "1", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so the order holds both ways.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // Refused: empty text, a leading or trailing dot, letters, a sign, a space, a ten-digit part and
  // nine parts.
  for (const char* bad : {"", "1.", ".1", "1.a", "-1", "1 .2", "1234567890", "1.2.3.4.5.6.7.8.9"})
    EXPECT_FALSE(IsValidVersion(bad)) << bad;
}

TEST(UpdateList, NewerUpdatesAreTheOnesAboveTheCurrentVersionOldestFirst) {
  // The entries are listed out of version order, so the result shows that NewerUpdates sorts them.
  const UpdateList list{"P", {{"3", true, {}, {"c"}}, {"1", true, {}, {"a"}}, {"2.5", true, {}, {"b"}}}};
  QStringList versions;
  // 1.0 equals 1, so the update for 1 is left out; only strictly newer versions come back.
  for (const UpdateEntry& e : NewerUpdates(list, "1.0"))
    versions << e.version;
  EXPECT_EQ(versions, (QStringList{"2.5", "3"}));
  // 3.0.0 equals the newest entry, so nothing is newer.
  EXPECT_TRUE(NewerUpdates(list, "3.0.0").isEmpty());
}

}  // namespace
}  // namespace px::updater

// Host file operations on real files in a temporary folder: sizes as text, the send scan,
// folder and drive listings, file ages, received-name checks and the file commands.
#include "filetransfer/file_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "filetransfer/file_commands.h"
#include "filetransfer/native_names.h"
#include "filetransfer/size_text.h"
#include "platform/file_facts.h"
#include "scratch_dir.h"
#include "values/date_time.h"

namespace px {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Each unit is used from 100 of it upwards: 102400 = 100 × 1024 is the first "100 KB", 104857600 =
// 100 × 1024² the first MB; below that the smaller unit goes on, so 1536000 / 1024 reads "1,500
// KB".
TEST(SizeToText, UnitsChangeAtTheTabledBoundaries) {
  const struct {
    std::int64_t size;
    const char16_t* text;
  } cases[] = {
      {0, u"0 B"},
      {999, u"999 B"},
      {102399, u"102,399 B"},
      {102400, u"100 KB"},
      {1536000, u"1,500 KB"},
      {104857599, u"102,400 KB"},
      {104857600, u"100 MB"},
      {107374182399LL, u"102,400 MB"},
      {107374182400LL, u"100 GB"},
      {5LL * 1099511627776LL, u"5,120 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeToText(c.size, u","), c.text) << c.size;
  // The second argument is the thousands separator placed between digit groups.
  EXPECT_EQ(SizeToText(102399, u"\u066C"), u"102\u066C399 B");
}

// Send-list rows as "name size" lines (folders without a size), in list order.
std::vector<std::string> Rows(TPxDataSet& ds) {
  // Folder rows carry a null size; every row must still have an age and attributes.
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::string line = toUtf8(ds.asText(u"name"));
    if (!ds.isNull(u"size")) line += " " + std::to_string(ds.asLargeInt(u"size"));
    EXPECT_FALSE(ds.isNull(u"age")) << line;
    EXPECT_FALSE(ds.isNull(u"attr")) << line;
    out.push_back(line);
  }
  return out;
}

TEST(ScanSendList, FoldersFilesPatternsAndContents) {
  ScratchDir d;
  d.Write("a/dir/x.txt", std::string(10, 'x'));
  fs::create_directories(d.Path() / "a/dir/e");
  d.Write("a/zero/empty.bin", "");
  d.Write("a/one.txt", "1");
  d.Write("a/two.log", "22");
  d.Write("a/back\\slash", "333");

  TPxDataSet dir;
  // The result is the total byte count, here the 10 bytes of x.txt; the empty folder e still gets
  // a row, its name ending in a separator.
  EXPECT_EQ(ScanSendList(d.Text("a/dir"), dir), 10);
  auto rows = Rows(dir);
  // Sorted because the order within a folder is not what this case checks.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"dir\\e\\", "dir\\x.txt 10"}));

  // A folder holding only an empty file: the file, then the folder's own row.
  TPxDataSet zero;
  EXPECT_EQ(ScanSendList(d.Text("a/zero"), zero), 0);
  // Compared unsorted: the folder's own row follows its contents.
  EXPECT_EQ(Rows(zero), (std::vector<std::string>{"zero\\empty.bin 0", "zero\\"}));

  // A trailing separator: the contents, named relative to the folder.
  TPxDataSet contents;
  EXPECT_EQ(ScanSendList(d.Text("a/dir/"), contents), 10);
  rows = Rows(contents);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"e\\", "x.txt 10"}));

  TPxDataSet pattern;
  // Only names in a matching the pattern count: one.txt with its 1 byte, not two.log.
  EXPECT_EQ(ScanSendList(d.Text("a/*.txt"), pattern), 1);
  EXPECT_EQ(Rows(pattern), std::vector<std::string>{"one.txt 1"});

  // A "\" inside a local name does not become a separator on the wire.
  TPxDataSet slash;
  // The wire name holds no backslash; the ParseWireName cases show U+F05C turning back into one.
  EXPECT_EQ(ScanSendList(d.Text("a/back\\slash"), slash), 3);
  ASSERT_EQ(slash.RowCount(), 1);
  slash.First();
  const PxText wire = slash.asText(u"name");
  EXPECT_EQ(wire.find(u'\\'), PxText::npos);
  auto parsed = ParseWireName(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Relative(), fs::path("back\\slash"));

  TPxDataSet missing;
  // A path that does not exist gives 0 and no rows.
  EXPECT_EQ(ScanSendList(d.Text("a/nothing-here"), missing), 0);
  EXPECT_EQ(missing.RowCount(), 0);
}

TEST(ListFiles, FolderRowsMaskAndDrives) {
  ScratchDir d;
  d.Write("l/a.txt", "abc");
  d.Write("l/b.bin", "");
  d.Write("l/.hidden.txt", "h");
  fs::create_directories(d.Path() / "l/folder.txt");
  // a.txt is made read-only so its attribute value differs from b.bin's.
  chmod((d.Path() / "l/a.txt").c_str(), 0444);

  TPxDataSet all;
  ListFiles(d.Text("l"), u"", all);
  // Keyed by name so the listing order does not matter; size -1 marks a folder row.
  std::map<std::string, std::pair<int, std::int64_t>> seen;  // name -> attr, size (-1 folder)
  for (all.First(); !all.Eof(); all.Next())
    seen[toUtf8(all.asText(u"file"))] = {all.asInteger(u"attr"), all.isNull(u"size") ? -1 : all.asLargeInt(u"size")};
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen["a.txt"], std::make_pair(0x21, std::int64_t{3}));
  EXPECT_EQ(seen["b.bin"], std::make_pair(0x20, std::int64_t{0}));
  EXPECT_EQ(seen[".hidden.txt"], std::make_pair(0x22, std::int64_t{1}));
  EXPECT_EQ(seen["folder.txt"], std::make_pair(0x10, std::int64_t{-1}));

  TPxDataSet txt;
  ListFiles(d.Text("l"), u"*.txt", txt);
  // Three match: a.txt, .hidden.txt and the folder folder.txt.
  EXPECT_EQ(txt.RowCount(), 3);  // folders match too

  TPxDataSet none;
  ListFiles(d.Text("no-such-folder"), u"", none);
  EXPECT_EQ(none.RowCount(), 0);

  TPxDataSet drives;
  // An empty folder lists the drives instead; "/" must be among them.
  ListFiles(u"", u"", drives);
  bool root = false;
  for (drives.First(); !drives.Eof(); drives.Next()) {
    root |= drives.asText(u"drive") == u"/";
    EXPECT_GE(drives.asLargeInt(u"size"), drives.asLargeInt(u"free"));
  }
  EXPECT_TRUE(root);
  // File-system type names map to media types.
  EXPECT_EQ(MediaTypeOfFileSystem("tmpfs"), dtRAMDisk);
  EXPECT_EQ(MediaTypeOfFileSystem("nfs4"), dtRemote);
  EXPECT_EQ(MediaTypeOfFileSystem("ext4"), dtFixed);
  EXPECT_EQ(MediaTypeOfFileSystem("iso9660"), dtCDROM);
  EXPECT_EQ(ReadDiskInfo(u"/").MediaType != dtNotExists, true);
}

TEST(FileAge, LocalTimeInTwoSecondSteps) {
  ScratchDir d;
  d.Write("t.txt", "t");
  const PxText file = d.Text("t.txt");
  // 14:07:09 is 50829 s, added as 50829 / 86400 of a day.
  const TDateTime age = encodeDate(2024, 3, 5) + (14 * 3600 + 7 * 60 + 9) / 86400.0;
  ASSERT_EQ(SetFileAge(file, age), 0);
  TPxDataSet ds;
  ListFiles(d.Text(""), u"t.txt", ds);
  ds.First();
  const PxDateParts p = decodeDateTime(ds.asDateTime(u"age"));
  EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second}),
            std::vector<int>({2024, 3, 5, 14, 7, 8}));
  // A missing file gives a nonzero result.
  EXPECT_NE(SetFileAge(d.Text("missing"), age), 0);
}

TEST(ParseWireName, RefusesEveryWayOut) {
  const struct {
    const char16_t* name;
    bool ok;
    const char* relative;
  } cases[] = {
      {u"a.txt", true, "a.txt"},
      {u"dir\\sub\\x", true, "dir/sub/x"},
      {u"dir/sub/x", true, "dir/sub/x"},
      {u"dir\\.\\x", true, "dir/x"},
      {u"\u0641\u0627\u06CC\u0644 \u0628.txt", true, "\u0641\u0627\u06CC\u0644 \u0628.txt"},
      {u"with\uF05Cslash", true, "with\\slash"},
      {u"", false, ""},
      {u"\\abs", false, ""},
      {u"/abs", false, ""},
      {u"C:\\x", false, ""},
      {u"C:x", false, ""},
      {u"..\\x", false, ""},
      {u"a\\..\\..\\x", false, ""},
      {u"a/../x", false, ""},
      {u"..", false, ""},
      {u"a\tb", false, ""},
      {u"a\nb", false, ""},
      {u"stream:x", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseWireName(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << toUtf8(c.name);
    // The relative path is compared only where a name is accepted.
    if (r && c.ok) {
      EXPECT_EQ(r->Relative().string(), c.relative);
    }
  }
  // An embedded NUL, a 300-character name, a lone surrogate and 40 levels of 120-character folders
  // are each refused.
  EXPECT_FALSE(ParseWireName(PxText(u"a\0b", 3)));
  EXPECT_FALSE(ParseWireName(PxText(300, u'x')));
  EXPECT_FALSE(ParseWireName(PxText(u"\xD800x")));  // a lone surrogate
  PxText deep;
  for (int i = 0; i < 40; ++i) deep += PxText(120, u'd') + u"\\";
  EXPECT_FALSE(ParseWireName(deep + u"x"));
  // A trailing separator marks the name as a folder.
  auto folder = ParseWireName(u"a\\b\\");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->folder);
}

TEST(FileCommands, EachCommandActsOnlyWithinItsBranch) {
  ScratchDir d;
  d.Write("c/f.txt", "f");
  d.Write("c/dir/in.txt", "i");
  using K = TPxFileCommand;
  // An empty result means success; missing parents are created too.
  EXPECT_EQ(RunCommand({K::MakeFolder, d.Text("c/new/deep"), u""}), "");
  EXPECT_TRUE(fs::is_directory(d.Path() / "c/new/deep"));
  // Renaming a folder keeps its parent; a file may go anywhere.
  EXPECT_NE(RunCommand({K::Rename, d.Text("c/dir"), d.Text("c/new/dir")}), "");
  EXPECT_EQ(RunCommand({K::Rename, d.Text("c/dir"), d.Text("c/dir2")}), "");
  EXPECT_EQ(RunCommand({K::Rename, d.Text("c/f.txt"), d.Text("c/new/g.txt")}), "");
  EXPECT_TRUE(fs::exists(d.Path() / "c/new/g.txt"));
  // Move takes the folder with its contents.
  EXPECT_EQ(RunCommand({K::Move, d.Text("c/dir2"), d.Text("c/new/dir3")}), "");
  EXPECT_TRUE(fs::exists(d.Path() / "c/new/dir3/in.txt"));
  // Only the allowed branch acts.
  TPxFileCommand onlyFolders{K::Delete, d.Text("c/new/g.txt"), u""};
  // With files disallowed, deleting a file fails and the file stays.
  onlyFolders.files = false;
  EXPECT_NE(RunCommand(onlyFolders), "");
  EXPECT_TRUE(fs::exists(d.Path() / "c/new/g.txt"));
  EXPECT_EQ(RunCommand({K::Delete, d.Text("c/new/g.txt"), u""}), "");
  EXPECT_FALSE(fs::exists(d.Path() / "c/new/g.txt"));
  // Relative paths, control characters and run parameters are refused.
  EXPECT_NE(RunCommand({K::MakeFolder, u"relative/dir", u""}), "");
  EXPECT_NE(RunCommand({K::MakeFolder, d.Text("c/a\nb"), u""}), "");
  EXPECT_NE(RunCommand({K::Run, d.Text("c/new"), u"--evil"}), "");
  // The refused relative folder must not appear in the working folder.
  EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace
}  // namespace px

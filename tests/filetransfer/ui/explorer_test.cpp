// The explorer list on real folders (local mode) and on hand-made listings as a
// peer sends them (remote mode): rows and hidden values, sorting, navigation,
// selection and renaming.
#include "filetransfer/ui/file_explorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDateTime>
#include <QHeaderView>
#include <QItemSelectionModel>

#include "../scratch_dir.h"
#include "filetransfer/size_text.h"
#include "filetransfer/ui/explorer_paths.h"
#include "qt_app.h"
#include "values/date_time.h"

namespace px::ui {
namespace {

using px::testing::ScratchDir;
using px::testing::TestApp;

std::string U8(const QString& s) {
  return s.toStdString();
}
std::string U8(const PxText& s) {
  return toUtf8(s);
}

// One caption per row, in the order shown, ".." included.
std::vector<std::string> Captions(const TPxPFileExplorer& e) {
  std::vector<std::string> out;
  for (int r = 0; r < e.Rows().rowCount(); ++r)
    out.push_back(U8(e.Rows().RowAt(r).caption));
  return out;
}

TDateTime Day(int y, int m, int d) {
  return encodeDate(y, m, d) + 0.5;
}

// A folder listing as a peer sends it: name, age (null when dateless),
// attributes, size.
struct Entry {
  const char16_t* name;
  bool folder;
  std::int64_t size;
  double age;  // 0: no age
  int attr;
};
// Age is omitted when it is 0, and size is omitted for folders. The folder flag ORs one of two
// bits into the attributes.
std::unique_ptr<TPxDataSet> Listing(const std::vector<Entry>& entries) {
  auto ds = std::make_unique<TPxDataSet>();
  for (const Entry& e : entries) {
    ds->Append();
    ds->setAsText(u"file", e.name);
    if (e.age != 0)
      ds->setAsDateTime(u"age", e.age);
    ds->setAsInteger(u"attr", e.attr | (e.folder ? 0x10 : 0x20));
    if (!e.folder)
      ds->setAsLargeInt(u"size", e.size);
  }
  return ds;
}

// Empty paths, roots and bare drives have an empty parent. Any other parent keeps its trailing
// separator.
TEST(ExplorerPaths, ParentFolderOfEachKindOfPath) {
  TestApp();
  const struct {
    const char16_t* dir;
    const char16_t* parent;
  } cases[] = {
      {u"", u""},
      {u"/", u""},
      {u"C:\\", u""},
      {u"C:", u""},
      {u"C:\\a\\", u"C:\\"},
      {u"C:\\a\\b", u"C:\\a\\"},
      {u"/home/", u"/"},
      {u"/home/u/docs/", u"/home/u/"},
      {u"/tmp", u"/"},
      {u"x", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(ParentFolder(c.dir)), U8(PxText(c.parent))) << U8(PxText(c.dir));
  EXPECT_EQ(U8(JoinPath(u"C:\\a", u"x.txt")), "C:\\a\\x.txt");
  EXPECT_EQ(U8(JoinPath(u"/srv/", u"x.txt")), "/srv/x.txt");
  EXPECT_EQ(U8(WithTrailingSeparator(u"C:")), "C:\\");
}

TEST(Explorer, LocalModeListsARealFolderWithItsHiddenValues) {
  TestApp();
  ScratchDir dir;
  dir.Write("notes.txt", std::string(2000, 'n'));
  dir.Write(".hidden", "h");
  dir.Write("big.Tar.gz", std::string(150000, 'b'));
  std::filesystem::create_directories(dir.Path() / "sub");
  chmod((dir.Path() / "notes.txt").c_str(), 0444);
  // A fixed modification time lets the Modified column be checked exactly.
  const utimbuf times{1700000000, 1700000000};
  utime((dir.Path() / "notes.txt").c_str(), &times);

  TPxPFileExplorer e;
  std::vector<std::string> changes;
  e.OnDirectoryChange = [&](TPxPFileExplorer*, const PxText& p) { changes.push_back(U8(p)); };
  e.setLocal(true);
  // Before any folder is opened the list shows drives, with Capacity and Free Space columns.
  EXPECT_TRUE(e.Directory().empty());
  EXPECT_TRUE(e.Rows().DriveList());
  EXPECT_EQ(U8(e.Rows().headerData(2, Qt::Horizontal, Qt::DisplayRole).toString()), "Capacity");
  EXPECT_EQ(U8(e.Rows().headerData(3, Qt::Horizontal, Qt::DisplayRole).toString()), "Free Space");
  EXPECT_GE(e.Rows().rowCount(), 1);

  e.OpenFolder(dir.Text(""));
  EXPECT_EQ(U8(e.Directory()), U8(dir.Text("")));
  EXPECT_EQ(U8(e.Rows().headerData(2, Qt::Horizontal, Qt::DisplayRole).toString()), "Size");
  // ".." first, then the folder, then files by name, so ".hidden" < "big.Tar.gz" < "notes.txt".
  EXPECT_EQ(Captions(e), (std::vector<std::string>{"..", "sub", ".hidden", "big.Tar.gz", "notes.txt"}));
  // Only files count: 2000 + 1 + 150000 = 152001. The folder adds nothing.
  EXPECT_EQ(e.DirectorySize(), 2000 + 1 + 150000);

  const auto& up = e.Rows().RowAt(0);
  EXPECT_EQ(U8(up.hidden[evType]), "<Up>");
  EXPECT_EQ(U8(up.hidden[evPath]), "..");
  EXPECT_EQ(U8(up.hidden[evKind]), "dir");
  const auto& sub = e.Rows().RowAt(1);
  EXPECT_EQ(U8(sub.hidden[evType]), "<Directory>");
  EXPECT_EQ(U8(sub.hidden[evSize]), "");
  EXPECT_EQ(U8(sub.hidden[evPath]), U8(dir.Text("sub")));
  EXPECT_EQ(U8(sub.hidden[evKind]), "dir");
  EXPECT_EQ(U8(sub.hidden[evBytes]), "0");
  const auto& hidden = e.Rows().RowAt(2);
  EXPECT_EQ(U8(hidden.hidden[evType]), ".HIDDEN File");
  // The dot-file shows H and the chmod 0444 file shows R.
  EXPECT_EQ(U8(hidden.hidden[evAttr]), "AH");
  const auto& big = e.Rows().RowAt(3);
  EXPECT_EQ(U8(big.hidden[evType]), ".GZ File");
  EXPECT_EQ(U8(big.hidden[evSize]), U8(SizeToText(150000)));
  EXPECT_EQ(U8(big.hidden[evBytes]), "150000");
  const auto& notes = e.Rows().RowAt(4);
  EXPECT_EQ(U8(notes.hidden[evAttr]), "AR");
  EXPECT_EQ(U8(notes.hidden[evKind]), "file");
  // Shown in local time as yyyy/MM/dd HH:mm.
  EXPECT_EQ(U8(notes.hidden[evModified]), U8(QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy/MM/dd HH:mm")));
  EXPECT_FALSE(e.Rows().data(e.Rows().index(4, 0), Qt::DecorationRole).value<QIcon>().isNull());

  // Into "sub" by a double click, back up by "..".
  e.OpenRow(1);
  // Opening a folder from the list stores it with a trailing "/".
  EXPECT_EQ(U8(e.Directory()), U8(dir.Text("sub")) + "/");
  EXPECT_EQ(Captions(e), std::vector<std::string>{".."});
  e.OpenRow(0);
  EXPECT_EQ(U8(e.Directory()), U8(dir.Text("")) + "/");
  EXPECT_EQ(e.Rows().rowCount(), 5);
  EXPECT_EQ(changes.back(), U8(dir.Text("")) + "/");

  // Opening a file reports it instead of listing.
  std::string opened;
  // Opening a file row calls OnFileOpen and leaves the listing as it was.
  e.OnFileOpen = [&](TPxPFileExplorer*, const PxText& p) { opened = U8(p); };
  e.OpenRow(4);
  EXPECT_EQ(opened, U8(dir.Text("notes.txt")));
}

TEST(Explorer, RootFolderGoesUpToTheDriveList) {
  TestApp();
  // A Windows root and a POSIX root both go up to the drive list, reported as "".
  for (const char16_t* root : {u"C:\\", u"/"}) {
    TPxPFileExplorer e;
    std::vector<std::string> changes;
    e.OnDirectoryChange = [&](TPxPFileExplorer*, const PxText& p) { changes.push_back(U8(p)); };
    auto ds = Listing({{u"Windows", true, 0, Day(2020, 1, 1), 0}});
    e.UpdateFileList(root, ds.get());
    EXPECT_EQ(Captions(e), (std::vector<std::string>{"..", "Windows"}));
    e.OpenRow(0);
    EXPECT_EQ(changes, std::vector<std::string>{""}) << U8(PxText(root));
  }
}

// Sorting: every column, both directions; ".." and folders stay above the
// files.
TEST(Explorer, SortsEachColumnBothWaysKeepingUpAndFoldersFirst) {
  TestApp();
  TPxPFileExplorer e;
  auto ds = Listing({
      {u"beta", true, 0, Day(2021, 5, 1), 0},
      {u"Alpha", true, 0, Day(2022, 5, 1), 0x01},
      {u"b.txt", false, 300, Day(2020, 1, 1), 0},
      {u"A.log", false, 20, 0, 0x02},
      {u"c.BIN", false, 1000, Day(2023, 1, 1), 0x01},
  });
  e.UpdateFileList(u"D:\\data\\", ds.get());
  // A row's path joins the listing's folder and the name. Row 4 is b.txt under the default name
  // order.
  EXPECT_EQ(U8(e.Rows().RowAt(4).hidden[evPath]), "D:\\data\\b.txt");
  const struct {
    int column;
    TPxPSortDirection dir;
    std::vector<std::string> order;
  } cases[] = {
      {0, sdAscending, {"..", "Alpha", "beta", "A.log", "b.txt", "c.BIN"}},
      {0, sdDescending, {"..", "beta", "Alpha", "c.BIN", "b.txt", "A.log"}},
      {1, sdAscending, {"..", "beta", "Alpha", "c.BIN", "A.log", "b.txt"}},
      {1, sdDescending, {"..", "beta", "Alpha", "b.txt", "A.log", "c.BIN"}},
      {2, sdAscending, {"..", "beta", "Alpha", "A.log", "b.txt", "c.BIN"}},
      {2, sdDescending, {"..", "beta", "Alpha", "c.BIN", "b.txt", "A.log"}},
      // The dateless row is the earliest ascending and the latest descending.
      {3, sdAscending, {"..", "beta", "Alpha", "A.log", "b.txt", "c.BIN"}},
      {3, sdDescending, {"..", "Alpha", "beta", "A.log", "c.BIN", "b.txt"}},
      {4, sdAscending, {"..", "beta", "Alpha", "b.txt", "A.log", "c.BIN"}},
      {4, sdDescending, {"..", "Alpha", "beta", "c.BIN", "A.log", "b.txt"}},
  };
  for (const auto& c : cases) {
    e.setSortColumn(c.column);
    e.setSortDirection(c.dir);
    EXPECT_EQ(Captions(e), c.order) << "column " << c.column << " dir " << c.dir;
  }
  // Header clicks: another column sorts ascending, the same one toggles.
  e.header()->sectionClicked(2);
  EXPECT_EQ(e.SortColumn(), 2);
  EXPECT_EQ(e.SortDirection(), sdAscending);
  e.header()->sectionClicked(2);
  EXPECT_EQ(e.SortDirection(), sdDescending);
  // Folders tie on size and keep the order of the sort before.
  EXPECT_EQ(Captions(e), (std::vector<std::string>{"..", "Alpha", "beta", "c.BIN", "b.txt", "A.log"}));
  // A new listing shows by name ascending again.
  e.UpdateFileList(u"D:\\data\\", ds.get());
  // A fresh listing sorts by name ascending again, as in the first case.
  EXPECT_EQ(Captions(e), cases[0].order);
}

TEST(Explorer, DriveListRowsAndTheirSorting) {
  TestApp();
  TPxPFileExplorer e;
  TPxDataSet ds;
  const struct {
    const char16_t* drive;
    std::int64_t size, free;
    int type;
    const char16_t* label;
  } drives[] = {{u"C:", 500000000000, 1000, 3, u"System"},
                {u"/mnt/usb", 8000000000, 7000000000, 2, u""},
                {u"R:", 0, 0, 9, u"odd"}};
  // One row per drive with size, free space, type and label.
  for (const auto& d : drives) {
    ds.Append();
    ds.setAsText(u"drive", d.drive);
    ds.setAsLargeInt(u"size", d.size);
    ds.setAsLargeInt(u"free", d.free);
    ds.setAsInteger(u"type", d.type);
    ds.setAsText(u"label", d.label);
  }
  e.UpdateFileList(u"", &ds);
  EXPECT_EQ(Captions(e), (std::vector<std::string>{"/mnt/usb", "System", "odd"}));  // by path: "/m" < "c:" < "r:"
  const auto& c = e.Rows().RowAt(1);
  EXPECT_EQ(U8(c.hidden[evType]), "Fixed");
  EXPECT_EQ(U8(c.hidden[evSize]), U8(SizeToText(500000000000)));
  // For drives the Modified column holds the free space.
  EXPECT_EQ(U8(c.hidden[evModified]), U8(SizeToText(1000)));
  // Drive paths get a trailing separator: "C:" becomes "C:\\" and "/mnt/usb" becomes "/mnt/usb/".
  EXPECT_EQ(U8(c.hidden[evPath]), "C:\\");
  EXPECT_EQ(U8(c.hidden[evKind]), "drv");
  EXPECT_EQ(U8(c.hidden[evBytes]), "500000000000");
  EXPECT_EQ(U8(c.hidden[evFree]), "1000");
  EXPECT_EQ(U8(e.Rows().RowAt(0).hidden[evPath]), "/mnt/usb/");
  EXPECT_EQ(U8(e.Rows().RowAt(0).hidden[evType]), "Removable");
  // Type 3 shows as Fixed and 2 as Removable. Any other type, such as 9, shows "<unknown>".
  EXPECT_EQ(U8(e.Rows().RowAt(2).hidden[evType]), "<unknown>");
  // Column 3 sorts by free space. Descending gives 7000000000, 1000, 0, and ascending reverses it.
  e.setSortColumn(3);
  e.setSortDirection(sdDescending);
  EXPECT_EQ(Captions(e), (std::vector<std::string>{"/mnt/usb", "System", "odd"}));
  e.setSortDirection(sdAscending);
  EXPECT_EQ(Captions(e), (std::vector<std::string>{"odd", "System", "/mnt/usb"}));
  EXPECT_EQ(e.GetFileName(0), PxText());  // drives have no file name

  std::vector<std::string> changes;
  e.OnDirectoryChange = [&](TPxPFileExplorer*, const PxText& p) { changes.push_back(U8(p)); };
  e.OpenRow(1);
  EXPECT_EQ(changes, std::vector<std::string>{"C:\\"});
}

// A text size and a negative size both drop their rows.
TEST(Explorer, RowsOfTheWrongShapeFromAPeerAreLeftOut) {
  TestApp();
  TPxPFileExplorer e;
  auto ds = Listing({{u"good.txt", false, 5, Day(2020, 1, 1), 0}});
  ds->Append();
  ds->setAsText(u"file", u"bad.txt");
  ds->setAsInteger(u"attr", 0x20);
  ds->setAsText(u"size", u"lots");
  ds->Append();
  ds->setAsText(u"file", u"negative.txt");
  ds->setAsInteger(u"attr", 0x20);
  ds->setAsLargeInt(u"size", -4);
  e.UpdateFileList(u"/srv", ds.get());
  EXPECT_EQ(Captions(e), (std::vector<std::string>{"..", "good.txt"}));
  // Only the kept 5-byte file counts toward the folder size.
  EXPECT_EQ(e.DirectorySize(), 5);
}

TEST(Explorer, SelectionAndInPlaceRename) {
  TestApp();
  TPxPFileExplorer e;
  auto ds = Listing({{u"docs", true, 0, Day(2021, 1, 1), 0},
                     {u"a.txt", false, 100, Day(2021, 1, 1), 0},
                     {u"b.txt", false, 250, Day(2021, 1, 1), 0}});
  e.UpdateFileList(u"C:\\work", ds.get());
  // With nothing selected every row counts, ".." included: 1 + 3 = 4.
  EXPECT_EQ(e.SelectedCount(), 4);  // nothing selected: every row
  EXPECT_TRUE(e.SelectedFiles().empty());
  auto* sel = e.selectionModel();
  // Rows 0 (".."), 1 (docs) and 3 (b.txt) are selected.
  for (int row : {0, 1, 3})
    sel->select(e.Rows().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  EXPECT_EQ(e.SelectedCount(), 3);
  // ".." counts toward SelectedCount but has no file name, so only two paths come back.
  EXPECT_EQ(e.SelectedFiles(), (std::vector<PxText>{u"C:\\work\\docs", u"C:\\work\\b.txt"}));
  // Only b.txt has a size. The folder adds nothing.
  EXPECT_EQ(e.SelectedSize(), 250);
  EXPECT_EQ(e.GetFileName(0), PxText());
  EXPECT_EQ(e.GetFileName(2), u"C:\\work\\a.txt");

  std::vector<std::string> renames;
  e.OnRename = [&](TPxPFileExplorer*, const PxText& o, const PxText& n) { renames.push_back(U8(o) + " > " + U8(n)); };
  auto& model = const_cast<TPxExplorerModel&>(e.Rows());
  // ".." cannot be renamed. File rows can.
  EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model.flags(model.index(2, 0)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model.setData(model.index(2, 0), QString("c.txt"), Qt::EditRole));
  // Refused: empty, "..", names with either separator, and "c.txt", the name the row already has.
  for (const char* refused : {"", "..", "x/y", "x\\y", "c.txt"})
    EXPECT_FALSE(model.setData(model.index(2, 0), QString(refused), Qt::EditRole)) << refused;
  EXPECT_EQ(renames, std::vector<std::string>{"C:\\work\\a.txt > C:\\work\\c.txt"});
  EXPECT_EQ(e.GetFileName(2), u"C:\\work\\c.txt");
  // SetFileName changes both the row's path and its caption.
  e.SetFileName(1, u"papers");
  EXPECT_EQ(e.GetFileName(1), u"C:\\work\\papers");
  EXPECT_EQ(U8(e.Rows().RowAt(1).caption), "papers");
}

}  // namespace
}  // namespace px::ui

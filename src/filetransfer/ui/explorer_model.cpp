/*
 * Table model for one side of the file window. Load turns a received listing into rows: the drives
 * of a computer when the directory is empty, otherwise the entries of one folder after a leading
 * ".." row, keeping a total of the bytes listed. Each row holds its caption for column 0, and
 * data() shows every other column from hidden[column - 1], while the remaining hidden slots keep
 * the path, kind and raw byte counts that sort and drag read. sort orders rows by group first and
 * then by the column's key, and remaps persistent indexes. A rename changes only the row and
 * reports the old and new path through OnRenamed, and icons are looked up by key and cached.
 */
#include "filetransfer/ui/explorer_model.h"

#include <QDateTime>
#include <QMimeData>

#include <algorithm>
#include <numeric>
#include <optional>

#include "filetransfer/file_listing.h"
#include "filetransfer/size_text.h"
#include "filetransfer/ui/explorer_paths.h"
#include "uikit/pictures.h"
#include "values/date_time.h"

namespace px::ui {
namespace {

// Bits of the listing's attr value, tested by EntryRow and AttrLetters.
constexpr std::uint32_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrArchive = 0x20,
                        kAttrDirectory = 0x10;

// Header texts indexed by column; a drive list shows capacity and free space in columns 2 and 3.
const char* const kFolderHeaders[TPxExplorerModel::kColumnCount] = {"Name", "Type", "Size", "Modified", "Attr"};
const char* const kDriveHeaders[TPxExplorerModel::kColumnCount] = {"Name", "Type", "Capacity", "Free Space", "Attr"};

// Each of these keys is both the type text and the icon key of its row; "*" marks a file with no
// extension, and drive keys are "*" followed by the type number.
const QString kUpKey = QStringLiteral("<Up>");
const QString kFolderKey = QStringLiteral("<Directory>");
const QString kFileKey = QStringLiteral("*");

QString Q(const PxText& t) {
  return QString::fromStdU16String(t);
}

QString AgeText(const TPxDataSet& ds) {
  // The type is checked first, so a missing age or one that is not a date gives an empty Modified
  // cell instead of a read of the wrong kind.
  const TPxValueObject* age = const_cast<TPxDataSet&>(ds).GetObject(u"age");
  if (!age || age->GetType() != px_DateTime)
    return {};
  const PxDateParts p = decodeDateTime(ds.asDateTime(u"age"));
  // Impossible date parts (a month of 0, for example) give an invalid QDateTime, and the cell
  // stays empty.
  const QDateTime dt(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second));
  return dt.isValid() ? dt.toString(QString::fromLatin1(TPxExplorerModel::kAgeFormat)) : QString();
}

// The extension with its dot, as Windows sees it (".bashrc" is all extension).
QString Extension(const QString& name) {
  // Only the last dot counts: "archive.tar.gz" gives ".gz", and a name with no dot gives an empty
  // extension.
  const int dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot);
}

// The ".." row has no size, date or attribute text; GroupOf keeps it first whichever column is
// sorted.
TPxExplorerRow UpRow() {
  TPxExplorerRow r;
  r.kind = TPxRowKind::Up;
  r.caption = QStringLiteral("..");
  r.hidden[evType] = kUpKey;
  r.hidden[evPath] = QStringLiteral("..");
  r.hidden[evKind] = QStringLiteral("dir");
  r.hidden[evBytes] = QStringLiteral("0");
  r.iconKey = kUpKey;
  return r;
}

// Only files add to total; folder rows add nothing. A negative size throws, and Load leaves that
// row out.
TPxExplorerRow EntryRow(const PxText& directory, const TPxDataSet& ds, std::int64_t& total) {
  TPxExplorerRow r;
  const PxText name = ds.asText(u"file");
  const auto attr = static_cast<std::uint32_t>(ds.asInteger(u"attr"));
  r.caption = Q(name);
  r.hidden[evModified] = AgeText(ds);
  r.hidden[evAttr] = TPxExplorerModel::AttrLetters(attr);
  r.hidden[evPath] = Q(JoinPath(directory, name));
  if (attr & kAttrDirectory) {
    r.kind = TPxRowKind::Folder;
    r.hidden[evType] = kFolderKey;
    r.hidden[evKind] = QStringLiteral("dir");
    r.hidden[evBytes] = QStringLiteral("0");
    r.iconKey = kFolderKey;
    return r;
  }
  const std::int64_t size = ds.asLargeInt(u"size");
  if (size < 0)
    throw std::runtime_error("negative size");
  const QString ext = Extension(r.caption).toUpper();
  r.kind = TPxRowKind::File;
  // ".TXT" gives ".TXT File"; with no extension the leading space is trimmed, giving "File".
  r.hidden[evType] = (ext + QStringLiteral(" File")).trimmed();
  r.hidden[evSize] = Q(SizeToText(size));
  r.hidden[evKind] = QStringLiteral("file");
  r.hidden[evBytes] = QString::number(size);
  // The extension is upper-cased before it becomes the key, so "a.txt" and "B.TXT" share one
  // cached icon.
  r.iconKey = ext.isEmpty() ? kFileKey : ext;
  total += size;
  return r;
}

TPxExplorerRow DriveRow(const TPxDataSet& ds, std::int64_t& total) {
  TPxExplorerRow r;
  const PxText drive = ds.asText(u"drive");
  const PxText label = ds.asText(u"label");
  const std::int64_t size = ds.asLargeInt(u"size"), free = ds.asLargeInt(u"free");
  const int type = ds.asInteger(u"type");
  r.kind = TPxRowKind::Drive;
  // An unlabelled volume (the rule on Linux) would otherwise show an empty
  // name.
  r.caption = Q(label.empty() ? drive : label);
  r.hidden[evType] = TPxExplorerModel::DriveTypeText(type);
  r.hidden[evSize] = Q(SizeToText(size));
  r.hidden[evModified] = Q(SizeToText(free));
  r.hidden[evPath] = Q(WithTrailingSeparator(drive));
  r.hidden[evKind] = QStringLiteral("drv");
  r.hidden[evBytes] = QString::number(size);
  r.hidden[evFree] = QString::number(free);
  // Example: type 3 gives the key "*3", which IconFor turns into a drive picture.
  r.iconKey = QStringLiteral("*") + QString::number(type);
  total += size;
  return r;
}

int GroupOf(TPxRowKind k) {
  // Up is group 0, folders and drives group 1, files group 2.
  return k == TPxRowKind::Up ? 0 : k == TPxRowKind::File ? 2 : 1;
}

}  // namespace

TPxExplorerModel::TPxExplorerModel(QObject* parent) : QAbstractTableModel(parent) {}

QString TPxExplorerModel::DriveTypeText(int type) {
  static const char* const kTexts[] = {"<unknown>", "<not exists>", "Removable", "Fixed",
                                       "Remote",    "CD/DVD-ROM",   "RAM Disk"};
  // Any type outside 0 to 6 is shown as the first text.
  return QString::fromLatin1(type >= 0 && type < 7 ? kTexts[type] : kTexts[0]);
}

QString TPxExplorerModel::AttrLetters(std::uint32_t attr) {
  QString out;
  // Letters come out in the fixed order A, R, H, S whatever the bit order: attr 0x21 gives "AR".
  if (attr & kAttrArchive)
    out += u'A';
  if (attr & kAttrReadOnly)
    out += u'R';
  if (attr & kAttrHidden)
    out += u'H';
  if (attr & kAttrSystem)
    out += u'S';
  return out;
}

void TPxExplorerModel::Load(const PxText& directory, const TPxDataSet* data) {
  // Views drop every index between beginResetModel and endResetModel; directorySize_ is rebuilt
  // from zero.
  beginResetModel();
  rows_.clear();
  directorySize_ = 0;
  // An empty directory selects the drive layout: no ".." row, drive rows and drive headers.
  driveList_ = directory.empty();
  if (!driveList_)
    rows_.push_back(UpRow());
  if (data) {
    auto& ds = const_cast<TPxDataSet&>(*data);
    // The loop moves the data set's cursor, so the current row is saved here and restored after
    // the loop.
    const int keep = ds.Row();
    rows_.reserve(rows_.size() + static_cast<std::size_t>(ds.RowCount()));
    for (ds.First(); !ds.Eof(); ds.Next()) {
      try {
        std::int64_t size = 0;
        // size is added to directorySize_ only after the row is built and stored; a row that
        // throws contributes nothing to the total.
        rows_.push_back(driveList_ ? DriveRow(ds, size) : EntryRow(directory, ds, size));
        directorySize_ += size;
      } catch (const std::exception&) {
        // A row of the wrong shape is left out; the rest of the listing still
        // shows.
      }
    }
    ds.setRow(keep);
  }
  endResetModel();
}

void TPxExplorerModel::sort(int column, Qt::SortOrder order) {
  // An out-of-range column leaves the order unchanged.
  if (column < 0 || column >= kColumnCount)
    return;
  const bool desc = order == Qt::DescendingOrder;
  const std::size_t n = rows_.size();
  // One key per row, read once: case-folded text or a number.
  std::vector<QString> text(n);
  std::vector<std::optional<qint64>> number(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TPxExplorerRow& r = rows_[i];
    switch (column) {
      case 0:
        // A drive list sorts names by drive path rather than by the shown label.
        text[i] = (driveList_ ? r.hidden[evPath] : r.caption).toCaseFolded();
        break;
      case 1:
        text[i] = r.hidden[evType].toCaseFolded();
        break;
      case 2:
        number[i] = r.hidden[evBytes].toLongLong();
        break;
      case 3:
        if (driveList_) {
          number[i] = r.hidden[evFree].toLongLong();
        } else {
          // The date is parsed back from its display text with kAgeFormat; empty or unparseable
          // text leaves the key unset.
          const QDateTime dt = QDateTime::fromString(r.hidden[evModified], QString::fromLatin1(kAgeFormat));
          if (dt.isValid())
            number[i] = dt.toSecsSinceEpoch();
        }
        break;
      default:
        text[i] = r.hidden[evAttr].toCaseFolded();
        break;
    }
  }
  std::vector<std::size_t> order_(n);
  std::iota(order_.begin(), order_.end(), 0);
  const bool numeric = column == 2 || column == 3;
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    // Group wins over direction, so ".." stays on top and folders stay before files in both
    // orders.
    const int ga = GroupOf(rows_[a].kind), gb = GroupOf(rows_[b].kind);
    if (ga != gb)
      return ga < gb;
    if (numeric) {
      // An unreadable date is the earliest ascending and the latest
      // descending: it sorts first either way before the direction is
      // applied to the others.
      if (!number[a] || !number[b])
        return !number[a] && number[b];
      // Equal keys compare false, so stable_sort keeps their earlier relative order.
      return desc ? *number[b] < *number[a] : *number[a] < *number[b];
    }
    const int c = text[a].compare(text[b]);
    return desc ? c > 0 : c < 0;
  });
  // The signal goes out before rows_ is replaced, as Qt requires for a layout change.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<int> newPos(n);
  std::vector<TPxExplorerRow> sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // newPos maps an old row to its new one: order_ {2, 0, 1} gives newPos[2] = 0, newPos[0] = 1,
    // newPos[1] = 2.
    newPos[order_[i]] = static_cast<int>(i);
    sorted.push_back(std::move(rows_[order_[i]]));
  }
  rows_ = std::move(sorted);
  // Persistent indexes still carry old row numbers at this point, which newPos translates.
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& idx : before)
    after.append(index(newPos[static_cast<std::size_t>(idx.row())], idx.column()));
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

bool TPxExplorerModel::Rename(int row, const QString& newName) {
  // Renaming is refused in a drive list, for an out-of-range row and for the ".." row.
  if (row < 0 || row >= rowCount() || driveList_)
    return false;
  TPxExplorerRow& r = rows_[static_cast<std::size_t>(row)];
  if (r.kind == TPxRowKind::Up)
    return false;
  // Names that would become a path or step out of the folder are refused: empty, ".", "..", or any
  // "/" or "\".
  if (newName.isEmpty() || newName == u"." || newName == u".." || newName.contains(u'/') || newName.contains(u'\\'))
    return false;
  const PxText oldPath = r.hidden[evPath].toStdU16String();
  // The new path is the folder of the old one followed by the new name; no file is touched here.
  r.hidden[evPath] = Q(FolderOf(oldPath)) + newName;
  r.caption = newName;
  const QModelIndex first = index(row, 0), last = index(row, kColumnCount - 1);
  emit dataChanged(first, last);
  return true;
}

int TPxExplorerModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TPxExplorerModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant TPxExplorerModel::data(const QModelIndex& index, int role) const {
  // Negative rows are already excluded by isValid.
  if (!index.isValid() || index.row() >= rowCount())
    return {};
  const TPxExplorerRow& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      return index.column() == 0 ? r.caption : r.hidden[static_cast<std::size_t>(index.column() - 1)];
    case Qt::DecorationRole:
      // Only column 0 gets an icon, built once per key by IconFor.
      return index.column() == 0 ? QVariant(IconFor(r.iconKey)) : QVariant();
    case Qt::TextAlignmentRole:
      return index.column() == 2 || index.column() == 3 ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    case Qt::ToolTipRole:
      return index.column() == 0 ? r.hidden[evPath] : QVariant();
    default:
      return {};
  }
}

bool TPxExplorerModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() != 0)
    return false;
  // Taken before Rename overwrites it, so OnRenamed receives the real old path.
  const QString oldPath = rows_[static_cast<std::size_t>(index.row())].hidden[evPath];
  const QString name = value.toString();
  // Typing the same name back returns false and raises no OnRenamed.
  if (name == rows_[static_cast<std::size_t>(index.row())].caption || !Rename(index.row(), name))
    return false;
  if (OnRenamed)
    OnRenamed(oldPath, rows_[static_cast<std::size_t>(index.row())].hidden[evPath]);
  return true;
}

Qt::ItemFlags TPxExplorerModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (!index.isValid())
    return f;
  const TPxExplorerRow& r = rows_[static_cast<std::size_t>(index.row())];
  // The ".." row is neither draggable nor editable; drive rows can be dragged but not edited.
  if (r.kind != TPxRowKind::Up)
    f |= Qt::ItemIsDragEnabled;
  if (index.column() == 0 && !driveList_ && r.kind != TPxRowKind::Up)
    f |= Qt::ItemIsEditable;
  return f;
}

QVariant TPxExplorerModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount)
    return {};
  if (role == Qt::DisplayRole)
    return QString::fromLatin1(driveList_ ? kDriveHeaders[section] : kFolderHeaders[section]);
  if (role == Qt::TextAlignmentRole && (section == 2 || section == 3))
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QStringList TPxExplorerModel::mimeTypes() const {
  return {QString::fromLatin1(kPathsMimeType)};
}

QMimeData* TPxExplorerModel::mimeData(const QModelIndexList& indexes) const {
  QStringList paths;
  for (const QModelIndex& i : indexes) {
    // Only column-0 indexes count, so a row selected across all five columns is added once.
    if (i.column() != 0 || !i.isValid())
      continue;
    const TPxExplorerRow& r = rows_[static_cast<std::size_t>(i.row())];
    // Drives are not dragged; only file and folder paths go into the data.
    if (r.kind == TPxRowKind::File || r.kind == TPxRowKind::Folder)
      paths.append(r.hidden[evPath]);
  }
  if (paths.isEmpty())
    return nullptr;
  auto* data = new QMimeData;
  // Paths are joined with newlines and encoded as UTF-8.
  data->setData(QString::fromLatin1(kPathsMimeType), paths.join(u'\n').toUtf8());
  return data;
}

QIcon TPxExplorerModel::IconFor(const QString& key) const {
  // Every key is cached with its result, including the fallbacks below.
  auto it = icons_.constFind(key);
  if (it != icons_.constEnd())
    return *it;
  QIcon icon;
  if (key == kFileKey) {
    icon = Picture(QStringLiteral("explorer-file"));
  } else if (key == kFolderKey) {
    icon = Picture(QStringLiteral("explorer-folder"));
  } else if (key == kUpKey) {
    icon = Picture(QStringLiteral("explorer-up"));
  } else if (key.startsWith(u'*')) {
    static const char* const kDrivePictures[] = {"drive-unknown", "drive-unknown", "drive-removable", "drive-fixed",
                                                 "drive-remote",  "drive-cdrom",   "drive-ram"};
    const int type = key.mid(1).toInt();
    icon = Picture(QString::fromLatin1(kDrivePictures[type >= 0 && type < 7 ? type : 0]));
  } else {
    // The type is guessed from a made-up file name: key ".PDF" is looked up as "x.pdf". If the
    // theme has neither icon, the plain file icon is used, which is then cached under both keys.
    const QMimeType mt = mime_.mimeTypeForFile(QStringLiteral("x") + key.toLower(), QMimeDatabase::MatchExtension);
    icon = QIcon::fromTheme(mt.iconName());
    if (icon.isNull())
      icon = QIcon::fromTheme(mt.genericIconName());
    if (icon.isNull())
      icon = IconFor(kFileKey);
  }
  icons_.insert(key, icon);
  return icon;
}

}  // namespace px::ui

// TPxExplorerModel: the rows of a file explorer, built from a folder listing or
// a drive list (data sets of file_listing.h, local or received from a peer),
// with the eight hidden values of each row, the sorting rules, and icons from
// the desktop's theme by MIME type.
//
// GUI thread only. A received listing is outside input: a row whose fields have
// the wrong types is skipped, never shown half-read.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "values/values.h"

namespace px::ui {

// Hidden values of a row, by index.
enum TPxExplorerValue { evType, evSize, evModified, evAttr, evPath, evKind, evBytes, evFree };

enum class TPxRowKind { Up, Folder, File, Drive };

struct TPxExplorerRow {
  QString caption;
  std::array<QString, 8> hidden;
  QString iconKey;
  TPxRowKind kind = TPxRowKind::File;
};

class TPxExplorerModel : public QAbstractTableModel {
 public:
  static constexpr int kColumnCount = 5;
  // The text a listing "age" is shown in, and read back in for sorting.
  static constexpr const char* kAgeFormat = "yyyy/MM/dd HH:mm";

  explicit TPxExplorerModel(QObject* parent = nullptr);

  // Replaces the rows: the drive list when directory is empty, else a ".." row
  // and the folder's entries in data-set order. data may be null (nothing
  // listed).
  void Load(const PxText& directory, const TPxDataSet* data);

  bool DriveList() const { return driveList_; }
  std::int64_t DirectorySize() const { return directorySize_; }
  const TPxExplorerRow& RowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

  // Stable sort by the column's key; ".." first, folders before files whatever
  // the order.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // Replaces the name part of a row's path and its caption (not for ".." or
  // drives).
  bool Rename(int row, const QString& newName);

  // Called after an in-place edit renamed a row: the old and the new full path.
  std::function<void(const QString& oldPath, const QString& newPath)> OnRenamed;

  // Rows dragged out of the list carry their full paths, one a line, in this MIME type.
  static constexpr const char* kPathsMimeType = "application/x-pexaldo-file-paths";
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;

  static QString DriveTypeText(int type);
  static QString AttrLetters(std::uint32_t attr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QIcon IconFor(const QString& key) const;

  std::vector<TPxExplorerRow> rows_;
  bool driveList_ = true;
  std::int64_t directorySize_ = 0;
  mutable QHash<QString, QIcon> icons_;
  QMimeDatabase mime_;
};

}  // namespace px::ui

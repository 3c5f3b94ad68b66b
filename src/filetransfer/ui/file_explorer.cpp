#include "filetransfer/ui/file_explorer.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>

#include <algorithm>
#include <filesystem>

#include "filetransfer/file_listing.h"
#include "filetransfer/native_names.h"
#include "filetransfer/ui/explorer_paths.h"

namespace px::ui {
namespace {

const int kColumnWidths[TPxExplorerModel::kColumnCount] = {200, 90, 80, 115, 45};

}  // namespace

TPxPFileExplorer::TPxPFileExplorer(QWidget* parent) : QTreeView(parent), model_(new TPxExplorerModel(this)) {
  setModel(model_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);  // keeps folders of many thousand rows quick
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  for (int c = 0; c < TPxExplorerModel::kColumnCount; ++c)
    setColumnWidth(c, kColumnWidths[c]);
  header()->setStretchLastSection(false);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(0, Qt::AscendingOrder);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int s) { HeaderClicked(s); });
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) { OpenRow(i.row()); });
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) {
    if (OnFileSelect && i.isValid())
      OnFileSelect(this, model_->RowAt(i.row()).hidden[evPath].toStdU16String());
  });
  model_->OnRenamed = [this](const QString& oldPath, const QString& newPath) {
    if (OnRename)
      OnRename(this, oldPath.toStdU16String(), newPath.toStdU16String());
  };
  model_->Load({}, nullptr);
}

void TPxPFileExplorer::setLocal(bool v) {
  if (v == FLocal)
    return;
  FLocal = v;
  FDirectory.clear();
  OneLevelUp();
}

void TPxPFileExplorer::setSortColumn(int column) {
  FSortColumn = column;
  ApplySort();
}

void TPxPFileExplorer::setSortDirection(TPxPSortDirection dir) {
  FSortDir = dir;
  ApplySort();
}

void TPxPFileExplorer::ApplySort() {
  if (FSortColumn < 0 || FSortColumn >= TPxExplorerModel::kColumnCount) {
    header()->setSortIndicator(-1, Qt::AscendingOrder);
    return;
  }
  const Qt::SortOrder order = FSortDir == sdAscending ? Qt::AscendingOrder : Qt::DescendingOrder;
  header()->setSortIndicator(FSortColumn, order);
  model_->sort(FSortColumn, order);
}

void TPxPFileExplorer::HeaderClicked(int section) {
  if (section == FSortColumn) {
    FSortDir = FSortDir == sdAscending ? sdDescending : sdAscending;
  } else {
    FSortColumn = section;
    FSortDir = sdAscending;
  }
  ApplySort();
}

void TPxPFileExplorer::UpdateFileList(const PxText& folder, const TPxDataSet* data) {
  FDirectory = folder;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  setUpdatesEnabled(false);
  model_->Load(folder, data);
  FSortColumn = 0;
  FSortDir = sdAscending;
  ApplySort();
  setUpdatesEnabled(true);
  QApplication::restoreOverrideCursor();
}

void TPxPFileExplorer::RefreshColumns() {
  // Rows come from the last listing; the model keeps no copy of the data set,
  // so the owner re-lists (local mode) instead of rebuilding from it.
  if (FLocal)
    ListLocal(FDirectory);
}

void TPxPFileExplorer::ListLocal(const PxText& folder) {
  TPxDataSet data;
  ListFiles(folder, u"*.*", data);
  UpdateFileList(folder, &data);
}

void TPxPFileExplorer::OneLevelUp() {
  const PxText parent = ParentFolder(FDirectory);
  if (FLocal)
    ListLocal(parent);
  if (OnDirectoryChange)
    OnDirectoryChange(this, parent);
}

void TPxPFileExplorer::OpenFolder(const PxText& folder) {
  if (FLocal)
    ListLocal(folder);
  if (OnDirectoryChange)
    OnDirectoryChange(this, folder);
}

void TPxPFileExplorer::Reload() {
  if (FLocal)
    ListLocal(FDirectory);
}

void TPxPFileExplorer::OpenRow(int row) {
  if (row < 0 || row >= model_->rowCount())
    return;
  const TPxExplorerRow& r = model_->RowAt(row);
  switch (r.kind) {
    case TPxRowKind::Up:
      OneLevelUp();
      break;
    case TPxRowKind::Folder:
    case TPxRowKind::Drive:
      OpenFolder(WithTrailingSeparator(r.hidden[evPath].toStdU16String()));
      break;
    case TPxRowKind::File:
      if (OnFileOpen)
        OnFileOpen(this, r.hidden[evPath].toStdU16String());
      break;
  }
}

std::vector<int> TPxPFileExplorer::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : selectionModel()->selectedRows())
    rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<PxText> TPxPFileExplorer::SelectedFiles() const {
  std::vector<PxText> out;
  for (int row : SelectedRows()) {
    const TPxExplorerRow& r = model_->RowAt(row);
    if (r.kind == TPxRowKind::Folder || r.kind == TPxRowKind::File)
      out.push_back(r.hidden[evPath].toStdU16String());
  }
  return out;
}

int TPxPFileExplorer::SelectedCount() const {
  const auto n = static_cast<int>(selectionModel()->selectedRows().size());
  return n > 0 ? n : model_->rowCount();
}

std::int64_t TPxPFileExplorer::SelectedSize() const {
  std::int64_t total = 0;
  for (int row : SelectedRows())
    total += model_->RowAt(row).hidden[evBytes].toLongLong();
  return total;
}

PxText TPxPFileExplorer::GetFileName(int row) const {
  if (row < 0 || row >= model_->rowCount())
    return {};
  const TPxExplorerRow& r = model_->RowAt(row);
  return r.kind == TPxRowKind::Folder || r.kind == TPxRowKind::File ? r.hidden[evPath].toStdU16String() : PxText();
}

void TPxPFileExplorer::SetFileName(int row, const PxText& name) {
  if (!GetFileName(row).empty())
    model_->Rename(row, QString::fromStdU16String(LastPart(name)));
}

void TPxPFileExplorer::keyPressEvent(QKeyEvent* event) {
  if (state() != QAbstractItemView::EditingState) {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (currentIndex().isValid()) {
          OpenRow(currentIndex().row());
          return;
        }
        break;
      case Qt::Key_Backspace:
        OneLevelUp();
        return;
      case Qt::Key_F5:
        if (OnRefresh)
          OnRefresh(this);
        else
          Reload();
        return;
      case Qt::Key_Delete:
        if (OnDeleteRequest)
          OnDeleteRequest(this);
        return;
      default:
        break;
    }
  }
  QTreeView::keyPressEvent(event);
}

}  // namespace px::ui

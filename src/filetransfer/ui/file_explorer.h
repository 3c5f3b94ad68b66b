// TPxPFileExplorer: a list of files with five sortable columns (name, type,
// size, modified, attributes), showing a folder listing or the drive list. In
// local mode it lists this computer's folders by itself; otherwise its owner
// fetches listings (from a peer) and hands them to UpdateFileList when
// OnDirectoryChange asks for a folder.
//
// Keys: Enter opens, Backspace goes up, F2 renames in place, Delete asks
// OnDeleteRequest, F5 asks OnRefresh. Column widths the user sets stay while
// the widget lives. GUI thread only.
#pragma once

#include <QTreeView>

#include <cstdint>
#include <functional>
#include <vector>

#include "filetransfer/ui/explorer_model.h"

namespace px::ui {

enum TPxPSortDirection { sdAscending, sdDescending };

class TPxPFileExplorer : public QTreeView {
 public:
  using PathEvent = std::function<void(TPxPFileExplorer* Sender, const PxText& Path)>;

  explicit TPxPFileExplorer(QWidget* parent = nullptr);

  const PxText& Directory() const { return FDirectory; }
  std::int64_t DirectorySize() const { return model_->DirectorySize(); }
  bool Local() const { return FLocal; }
  // Changing it forgets the directory and shows the drive list.
  void setLocal(bool v);
  int SortColumn() const { return FSortColumn; }
  void setSortColumn(int column);  // -1: unsorted
  TPxPSortDirection SortDirection() const { return FSortDir; }
  void setSortDirection(TPxPSortDirection dir);

  // Shows data (may be null) as the listing of folder ("" = the drive list).
  void UpdateFileList(const PxText& folder, const TPxDataSet* data);
  void RefreshColumns();
  // Goes to the parent folder (local mode lists it) and reports it through
  // OnDirectoryChange.
  void OneLevelUp();
  // Lists folder (local mode only) and reports it; what a double click on a
  // folder does.
  void OpenFolder(const PxText& folder);
  // Local mode: lists the shown folder again.
  void Reload();

  // Full paths of the selected files and folders ("..", drives left out).
  std::vector<PxText> SelectedFiles() const;
  // Selected rows, or every row when none is selected.
  int SelectedCount() const;
  std::int64_t SelectedSize() const;
  // The full path of a file or folder row; empty for "..", drives, or a bad
  // row.
  PxText GetFileName(int row) const;
  void SetFileName(int row, const PxText& name);
  // The row shown at a model row, and the model for readers (tests, owners).
  const TPxExplorerModel& Rows() const { return *model_; }
  // Opens the row as a double click does.
  void OpenRow(int row);

  PathEvent OnDirectoryChange, OnFileOpen, OnFileSelect;
  // In-place rename finished: the old path and the new one (already shown).
  std::function<void(TPxPFileExplorer*, const PxText& OldPath, const PxText& NewPath)> OnRename;
  std::function<void(TPxPFileExplorer*)> OnDeleteRequest, OnRefresh;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ListLocal(const PxText& folder);
  void ApplySort();
  void HeaderClicked(int section);
  std::vector<int> SelectedRows() const;

  TPxExplorerModel* model_;
  PxText FDirectory;
  bool FLocal = false;
  int FSortColumn = 0;
  TPxPSortDirection FSortDir = sdAscending;
};

}  // namespace px::ui

// The host settings panel of the remote desktop window: eleven pick-only lists
// and the reduce-percentage spin box. Apply sends one "chgdesk" with exactly
// the chosen lists (none chosen: an empty one); the percentage goes only with a
// low-colour choice.
#pragma once

#include <QFrame>
#include <array>
#include <functional>

#include "desktop/viewer_qt/viewer_texts.h"

class QComboBox;
class QSpinBox;
class QPushButton;

namespace px {

class TPxPDesktopControlUI;

class TDesktopViewerSettingsPanel : public QFrame {
 public:
  explicit TDesktopViewerSettingsPanel(QWidget* parent = nullptr);

  // Every list without a selection, the spin box 0 and disabled.
  void Reset();
  // One settings batch with the chosen lists, in the panel's order.
  void Apply(TPxPDesktopControlUI& ui) const;

  QComboBox* List(viewer_texts::SettingsList which) const { return FLists[which]; }
  QSpinBox* ReducePercent() const { return FReduce; }
  QPushButton* ApplyButton() const { return FApply; }
  QPushButton* CancelButton() const { return FCancel; }

  std::function<void()> OnApply, OnCancel;

 private:
  void LowColorChosen(int index);

  std::array<QComboBox*, viewer_texts::kSettingsListCount> FLists{};
  QSpinBox* FReduce = nullptr;
  QPushButton* FApply = nullptr;
  QPushButton* FCancel = nullptr;
};

}  // namespace px

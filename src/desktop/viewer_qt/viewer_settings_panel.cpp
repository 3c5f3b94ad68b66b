/*
 * Builds the host settings form and turns its choices into one desktop-change batch. The
 * constructor creates every list from SettingsLists() in index order, stores it in FLists under
 * that index, then lays out rows in kShown order with the spin box right after the low-colour
 * list. Selecting a low-colour item enables the spin box through LowColorChosen. Apply reads only
 * lists that have a selection and sends their index, framed by ChgDesktop_Begin and
 * ChgDesktop_End.
 */
#include "desktop/viewer_qt/viewer_settings_panel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "desktop/control/desktop_control_ui.h"

namespace px {

using namespace viewer_texts;

TDesktopViewerSettingsPanel::TDesktopViewerSettingsPanel(QWidget* parent) : QFrame(parent) {
  setObjectName("panSettings");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  auto* header = new QLabel(QString::fromUtf8(kSettingsHeader), this);
  header->setWordWrap(true);
  layout->addWidget(header);

  auto* form = new QFormLayout;
  // Each name must sit at its list's index, since FLists[i] takes kNames[i] and
  // SettingsLists()[i].
  static constexpr const char* kNames[kSettingsListCount] = {
      "grpLayered",      "grpMirror",        "grpMouse",         "grpMonitors",    "grpColor",   "grpFrame",
      "grpScreenBlocks", "grpScreenBlocks2", "grpScreen2Refine", "grpScreenLimit", "grpColorLow"};
  // Shown in reading order: colours first, then frames, then the capture
  // switches.
  static constexpr SettingsList kShown[] = {grpColor,         grpColorLow,      grpFrame,       grpScreenBlocks,
                                            grpScreenBlocks2, grpScreen2Refine, grpScreenLimit, grpLayered,
                                            grpMirror,        grpMonitors,      grpMouse};
  // Creation follows the index order so FLists[which] matches the SettingsList value; display
  // order is set separately below.
  for (int i = 0; i < kSettingsListCount; ++i) {
    auto* list = new QComboBox(this);
    list->setObjectName(kNames[i]);
    list->setEditable(false);
    list->setMinimumWidth(200);
    for (const char* item : SettingsLists()[i].items)
      list->addItem(QString::fromUtf8(item));
    FLists[i] = list;
  }
  FReduce = new QSpinBox(this);
  FReduce->setObjectName("cbReduceColors");
  // Percentages from 0 to 99.
  FReduce->setRange(0, 99);
  for (SettingsList which : kShown) {
    form->addRow(QString::fromUtf8(SettingsLists()[which].label), FLists[which]);
    if (which == grpColorLow)
      form->addRow(QString::fromUtf8(kReduceColors), FReduce);
  }
  layout->addLayout(form);
  // Keeps the spin box's enabled state in step with the low-colour choice.
  connect(FLists[grpColorLow], &QComboBox::currentIndexChanged, this, [this](int i) { LowColorChosen(i); });

  auto* buttons = new QHBoxLayout;
  FApply = new QPushButton(QString::fromUtf8(kApply), this);
  FCancel = new QPushButton(QString::fromUtf8(kCancel), this);
  buttons->addStretch();
  buttons->addWidget(FApply);
  buttons->addWidget(FCancel);
  layout->addLayout(buttons);
  // An unset callback makes the button do nothing.
  connect(FApply, &QPushButton::clicked, this, [this] {
    if (OnApply)
      OnApply();
  });
  connect(FCancel, &QPushButton::clicked, this, [this] {
    if (OnCancel)
      OnCancel();
  });
  // The panel starts with no selection in any list and the spin box disabled.
  Reset();
}

void TDesktopViewerSettingsPanel::Reset() {
  // Index -1 clears the selection, so Apply skips that list until the user picks again.
  for (QComboBox* list : FLists)
    list->setCurrentIndex(-1);
  FReduce->setValue(0);
  // Called directly because clearing an already empty list emits no change signal.
  LowColorChosen(-1);
}

void TDesktopViewerSettingsPanel::LowColorChosen(int index) {
  // Index 0 keeps the high colour depth: nothing to reduce.
  const bool reduce = index > 0;
  FReduce->setEnabled(reduce);
  // The button role shows the disabled box with a grey background.
  FReduce->setBackgroundRole(reduce ? QPalette::Base : QPalette::Button);
}

void TDesktopViewerSettingsPanel::Apply(TPxPDesktopControlUI& ui) const {
  // Stores the current index in the given int and returns whether anything is selected.
  auto chosen = [this](SettingsList which, int& index) { return (index = FLists[which]->currentIndex()) >= 0; };
  int i = -1;
  ui.ChgDesktop_Begin();
  // Once the batch has begun it is always ended, also when a setter throws, before the exception
  // goes on.
  try {
    // "YES" is the first item of the yes/no lists.
    if (chosen(grpLayered, i))
      ui.ChgDesktop_CaptureLayeredWindows(i == 0);
    if (chosen(grpMirror, i))
      ui.ChgDesktop_UseMirrorDriver(i == 0);
    if (chosen(grpMouse, i))
      ui.ChgDesktop_UseMouseDriver(i == 0);
    if (chosen(grpMonitors, i))
      ui.ChgDesktop_CaptureAllMonitors(i == 0);
    // The item index is cast to the enum, so each list's item order must match its enum values.
    if (chosen(grpColor, i))
      ui.ChgDesktop_ColorLimit(static_cast<TrdColorLimit>(i));
    if (chosen(grpFrame, i))
      ui.ChgDesktop_FrameRate(static_cast<TrdFrameRate>(i));
    if (chosen(grpScreenBlocks, i))
      ui.ChgDesktop_SendScreenInBlocks(static_cast<TrdScreenBlocks>(i));
    if (chosen(grpScreenBlocks2, i))
      ui.ChgDesktop_SendScreenRefineBlocks(static_cast<TrdScreenBlocks>(i));
    // The delay travels as the bare item index.
    if (chosen(grpScreen2Refine, i))
      ui.ChgDesktop_SendScreenRefineDelay(i);
    if (chosen(grpScreenLimit, i))
      ui.ChgDesktop_SendScreenSizeLimit(static_cast<TrdScreenLimit>(i));
    // The percentage is sent only with a low-colour choice; with that list unselected it is left
    // out whatever the spin box shows.
    if (chosen(grpColorLow, i)) {
      ui.ChgDesktop_ColorLowLimit(static_cast<TrdLowColorLimit>(i));
      ui.ChgDesktop_ColorReducePercent(FReduce->value());
    }
  } catch (...) {
    ui.ChgDesktop_End();
    throw;
  }
  ui.ChgDesktop_End();
}

}  // namespace px

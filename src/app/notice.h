// The notice dialog: modal, caption "اطلاع رسانی", right to left, one default button
// "قبول". ErrorNotice shows the error form and then abandons the current operation with the
// silent abort (px::ui::EAbort), which the application-wide handler lets pass.
#pragma once

#include <QString>

class QWidget;

namespace px::app {

enum TNoticeKind { nkWarning, nkError, nkInformation, nkConfirmation, nkCustom };

void ShowNotice(TNoticeKind kind, const QString& title, const QString& text, QWidget* parent = nullptr);
[[noreturn]] void ErrorNotice(const QString& text, QWidget* parent = nullptr);

}  // namespace px::app

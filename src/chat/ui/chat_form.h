// TrdChatForm: the window of one chat room. A shared log of finished lines and,
// below it, one live box per participant whose current line grows keystroke by
// keystroke.
//
// Use: create it (hidden), set the desktop control module and the file
// hand-off, set the room on UI() (setUserName with the room host's login name,
// then setModule), then show it. The window frees itself when closed and closes
// only once its link has let go (CloseAndClear). Everything runs on the GUI
// thread; link callbacks arriving on another thread are carried over to it.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>

#include "chat/chat_ui.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace px {
class TPxPDesktopControl;
}

namespace px::ui {

class TRdUserChatField;

// Text colours of the log, 0x00BBGGRR.
inline constexpr int kHeaderColor = 8421504;
inline constexpr int kLeaveColor = 128;
inline constexpr int kOthersBackColor = 14737632;
inline constexpr int kTitleColors[] = {128, 8388608, 32768, 8388736, 8421376};

class TrdChatForm : public QWidget {
  Q_OBJECT

 public:
  explicit TrdChatForm(QWidget* parent = nullptr);
  ~TrdChatForm() override;

  TPxPChatUI& UI() { return myUI; }

  // The desktop button opens the room host's desktop with this module (not
  // owned; none hides the button).
  void setDesktopControl(TPxPDesktopControl* module);
  // Files dropped on the window, or picked with the file button, go to the room
  // host through this hand-off (local paths). Unset: drops are ignored and the
  // file button is hidden.
  void setFileTrans(std::function<void(const QStringList& localPaths)> sendFiles);

  // --- state, for the program that shows the window and for tests
  bool Ready() const { return FReady; }
  bool OnTop() const { return FOnTop; }
  bool LockBoxes() const { return FLockBoxes; }
  bool HideTyping() const { return FHideTyping; }
  QTextEdit* Log() const { return mChatLog; }
  TRdUserChatField* MyBox() const { return FMe; }
  TRdUserChatField* BoxOf(const QString& user) const;
  // The other participants' boxes, top to bottom.
  QList<TRdUserChatField*> OtherBoxes() const;

  // --- history (".hst", rich text). Load replaces the log; a file that cannot
  // be read or is not rich text is refused with an exception carrying the
  // reason, and the log stays as it was.
  void SaveHistory(const QString& path);
  void LoadHistory(const QString& path);

  // Set by the window: a message arrived while the window was not in front (for
  // a desktop notification). Unset: a freedesktop notification is sent.
  std::function<void(const QString& user, const QString& text)> OnNotify;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  enum class Style { Own, Other, Notice };

  void BuildWindow();
  // Runs fn on the GUI thread (waiting for it when called from another thread).
  void OnGui(const std::function<void()>& fn);

  void RoomOpen(const QString& prefix);
  void RoomClosed(const QString& prefix, bool unlink);
  void UserJoined(const QString& user);
  void UserLeft(const QString& user);
  void Message(const QString& user, const QString& text);
  TRdUserChatField* EnsureBox(const QString& user);
  void MoveBoxUp(TRdUserChatField* box);
  void RemoveBox(const QString& user);

  void HandleKey(QKeyEvent* e);
  void TypeChar(QChar c);
  void TypeBackspace();
  void TypeEnter();
  void PasteText(const QString& text);
  void SendText(const QString& text);

  void WriteLog(Style style, const QString& user, const QString& line, int color);
  void ToggleOnTop();
  void ToggleLockBoxes();
  void ToggleHideTyping();
  void ToggleHideHistory();
  void ClearHistory();
  void CursorTick();
  void ShowHistoryMenu(const QPoint& pos);
  void ShowBoxMenu(QLabel* label, const QPoint& globalPos);
  void SaveHistoryAsked();
  void LoadHistoryAsked();
  void PickFilesToSend();
  void Alert(const QString& user, const QString& text);

  TPxPChatUI myUI;
  bool FReady = false;
  TRdUserChatField* FMe = nullptr;
  std::map<QString, TRdUserChatField*> FOthers;  // owned by the window through pBox
  int FOtherCnt = 0;
  QString FLastUser;
  int FLastColor = 0;
  bool FOnTop = false, FLockBoxes = false, FHideTyping = false, FHideHistory = false;
  TPxPDesktopControl* PDesktopControl = nullptr;
  std::function<void(const QStringList&)> PFileTrans;

  QWidget* pTitle;
  QLabel* cTitle;
  QPushButton* btnOnTop;
  QSplitter* splitter;
  QTextEdit* mChatLog;
  QPushButton* btnDesktop;
  QPushButton* btnFiles;
  QPushButton* btnClearHistory;
  QPushButton* btnHideHistory;
  QPushButton* btnHideTyping;
  QPushButton* btnLockChatBoxes;
  QWidget* myBox;
  QScrollArea* pBox;
  QVBoxLayout* pBoxLayout;
  QTimer* pTimer;
};

}  // namespace px::ui

// TDesktopViewerForm on Qt's offscreen platform, linked to a control module whose client is
// logged in to a real gateway; a host client records what reaches it.
#include "desktop/viewer_qt/desktop_viewer_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "../../gateway/gate_peer.h"
#include "desktop/viewer_qt/viewer_settings_panel.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using namespace viewer_texts;

// Lists every message from the viewer as "name (fields)".
class HostRecorder : public TPxPModule {
 public:
  // Detaching from the client before destruction keeps it from delivering messages to a module
  // that is going away.
  ~HostRecorder() override { setClient(nullptr); }
  // The base class handles the message first, then one line is recorded. mu_ guards lines_ between
  // this call and Lines.
  void DoDataFromUser(TPxHttpConnection* s, const PxText& user, TPxFunctionInfo& msg) override {
    TPxPModule::DoDataFromUser(s, user, msg);
    std::lock_guard lock(mu_);
    lines_.push_back(toUtf8(msg.FunctionName()) + " " + toUtf8(msg.displayText()));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ViewerForm : public ::testing::Test {
 protected:
  static constexpr const char16_t* kViewer = u"CTRL#v1";
  static constexpr const char16_t* kHost = u"HOST#h1";

  // The platform variable must be set before QApplication is built. argc and argv are static
  // because Qt requires them to stay valid for the application's lifetime.
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "viewer_window_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
  }

  // Both peers join the gateway on its port, each module is attached to its client, and both
  // clients must report started before the form gets the control module. The form's user name is
  // the host, so its messages go there.
  void SetUp() override {
    viewer.emplace(gw.Port(), kViewer, false, true, &loop);
    host.emplace(gw.Port(), kHost, true, true);
    ctl.setClient(&viewer->cli);
    recorder.setClient(&host->cli);
    host->cli.setActive(true);
    viewer->cli.setActive(true);
    ASSERT_TRUE(px::testing::Started(loop, *host));
    ASSERT_TRUE(px::testing::Started(loop, *viewer));
    form = new TDesktopViewerForm;
    form->UI().setUserName(kHost);
    form->UI().setModule(&ctl);
  }
  // Detaches the module before deleting the form, then detaches both modules from their clients.
  void TearDown() override {
    form->UI().setModule(nullptr);
    delete form;
    ctl.setClient(nullptr);
    recorder.setClient(nullptr);
  }
  // Waits until the host has n messages and returns them.
  std::vector<std::string> Received(std::size_t n) {
    px::testing::WaitFor(loop, [&] { return recorder.Lines().size() >= n; });
    // Anything sent beyond n would arrive in the same batch; give it a moment.
    loop.runUntil([] { return false; }, 200ms);
    return recorder.Lines();
  }

  static QApplication* app;
  px::testing::TestGateway gw;
  TPxEventLoop loop;
  std::optional<px::testing::GatePeer> viewer, host;
  HostRecorder recorder;
  TPxPDesktopControl ctl;
  TDesktopViewerForm* form = nullptr;
};

QApplication* ViewerForm::app = nullptr;

// Each case opens the panel fresh, chooses its lists, and applies. Applying hides the panel and
// sends one chgdesk message holding only the chosen lists, compared in order at the end. In yes/no
// lists index 0 is sent as T, so mirror 0 gives T and layered 1 gives F.
TEST_F(ViewerForm, SettingsApplySendsExactlyTheChosenListsInOneMessage) {
  struct Case {
    const char* what;
    std::vector<std::pair<SettingsList, int>> chosen;
    int percent;  // the spin box, when enabled
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", {}, 0, "chgdesk ()"},
      {"colour and frame rate", {{grpColor, 9}, {grpFrame, 3}}, 0, "chgdesk (color=9; frame=3)"},
      {"yes/no lists: YES is true", {{grpMirror, 0}, {grpLayered, 1}}, 0, "chgdesk (layered=F; mirror=T)"},
      {"low colour carries the percentage", {{grpColorLow, 2}}, 40, "chgdesk (colorlow=2; colorpercent=40)"},
      {"every list, in the panel's order",
       {{grpColorLow, 0},
        {grpScreenLimit, 16},
        {grpScreen2Refine, 20},
        {grpScreenBlocks2, 11},
        {grpScreenBlocks, 1},
        {grpFrame, 20},
        {grpColor, 0},
        {grpMonitors, 0},
        {grpMouse, 1},
        {grpMirror, 1},
        {grpLayered, 0}},
       0,
       "chgdesk (layered=T; mirror=F; mouse=F; monitors=T; color=0; frame=20; scrblocks=1; "
       "scrblocks2=11; scr2delay=20; scrlimit=16; colorlow=0; colorpercent=0)"},
  };
  TDesktopViewerSettingsPanel* panel = form->SettingsPanel();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form->OpenSettings();
    ASSERT_TRUE(panel->isVisibleTo(form));
    // Every list starts unchosen (-1) on each opening, even right after an apply.
    for (QComboBox* list : panel->findChildren<QComboBox*>())
      EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_FALSE(panel->ReducePercent()->isEnabled());
    for (auto [list, index] : c.chosen)
      panel->List(list)->setCurrentIndex(index);
    // The percentage spin box is enabled only once a low-colour entry is chosen. In the last case
    // colorlow 0 still sends colorpercent=0.
    if (c.percent) {
      EXPECT_TRUE(panel->ReducePercent()->isEnabled());
      panel->ReducePercent()->setValue(c.percent);
    }
    panel->ApplyButton()->click();
    EXPECT_FALSE(panel->isVisibleTo(form));
    expected.push_back(c.expected);
  }
  EXPECT_EQ(Received(expected.size()), expected);
}

TEST_F(ViewerForm, ReducePercentageIsNeverSentWithoutALowColourChoice) {
  TDesktopViewerSettingsPanel* panel = form->SettingsPanel();
  form->OpenSettings();
  // A percentage set for index 3 and then dropped by returning to index 0 must not survive a
  // cancel. The reopened box reads 0, and the applied message carries only the frame rate.
  panel->List(grpColorLow)->setCurrentIndex(3);
  panel->ReducePercent()->setValue(55);
  panel->List(grpColorLow)->setCurrentIndex(0);  // back to the high depth: nothing to reduce
  EXPECT_FALSE(panel->ReducePercent()->isEnabled());
  panel->CancelButton()->click();
  form->OpenSettings();
  EXPECT_EQ(panel->ReducePercent()->value(), 0);
  panel->List(grpFrame)->setCurrentIndex(5);
  panel->ApplyButton()->click();
  EXPECT_EQ(Received(1), std::vector<std::string>{"chgdesk (frame=5)"});
}

TEST_F(ViewerForm, RestartButtonSendsTheShutdownCall) {
  // The action found by this name sends shutdown with t=3 to the host.
  form->Action("aRestartRemoteDevice")->trigger();
  EXPECT_EQ(Received(1), std::vector<std::string>{"shutdown (t=3)"});
}

TEST_F(ViewerForm, DroppedFilesGoToTheFileTransferHandOffOnlyWhenItIsSet) {
  // The drop holds a regular file, a non-file URL and a folder with a non-Latin name.
  const auto dir = std::filesystem::temp_directory_path() / ("pexaldo-drop-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto a = dir / "report.txt", b = dir / "پوشه";
  std::ofstream(a) << "some text";
  std::filesystem::create_directories(b);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string())), QUrl("https://example.org/not-a-file"),
                QUrl::fromLocalFile(QString::fromStdString(b.string()))});
  // Straight to the window: without a drag in progress the application does not deliver
  // drop events.
  QObject* window = form;
  // Ignoring first makes isAccepted reflect only what the form did with the event.
  auto offer = [&] {
    QDragEnterEvent e(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    e.ignore();
    window->event(&e);
    return e.isAccepted();
  };
  auto drop = [&] {
    QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    e.ignore();
    window->event(&e);
    return e.isAccepted();
  };

  EXPECT_FALSE(offer()) << "no file transfer module: the drop is refused";
  EXPECT_FALSE(drop());

  int calls = 0;
  PxText user;
  QStringList paths;
  // Once set, the handler is called once with the host's user name and only the two local paths in
  // drop order; the https URL is left out.
  form->OnFilesDropped = [&](const PxText& u, const QStringList& p) {
    ++calls;
    user = u;
    paths = p;
  };
  EXPECT_TRUE(offer());
  EXPECT_TRUE(drop());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(user, kHost);
  EXPECT_EQ(paths, QStringList({QString::fromStdString(a.string()), QString::fromStdString(b.string())}));
  std::filesystem::remove_all(dir);
}

TEST_F(ViewerForm, WaitingWindowShowsTheOpeningTextAndClosesOnlyWhenDetached) {
  // Before any screen arrives, the window is 750 × 150 and shows the opening text in its status
  // label, and Qt deletes it on close.
  EXPECT_EQ(form->size(), QSize(750, 150));
  EXPECT_TRUE(form->Status()->isVisibleTo(form));
  EXPECT_EQ(form->Status()->text().toStdString(), std::string(kOpening));
  EXPECT_TRUE(form->testAttribute(Qt::WA_DeleteOnClose));
}

}  // namespace
}  // namespace px

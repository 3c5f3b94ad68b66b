// The transfer window and the file box in a real session: a gateway on loopback, a host and a
// viewer client each with the file transfer module, the windows on a private Xvfb display,
// real files in a temporary folder. Set PEXALDO_SHOT_DIR to keep screenshots of the windows
// (read back from the X screen).
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "../../gateway/gate_peer.h"
#include "../scratch_dir.h"
#include "filetransfer/file_transfer.h"
#include "filetransfer/ui/explorer_paths.h"
#include "filetransfer/ui/file_browser_form.h"
#include "filetransfer/ui/file_explorer.h"
#include "filetransfer/ui/file_transfer_form.h"
#include "qt_app.h"
#include "uikit/qt_event_sync.h"
#include "x11_test_env.h"

// The toolkit's D-Bus connection on X11 keeps a buffer for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook at startup and applies each newline-separated leak: pattern, so
  // any leak whose stack passes through libdbus-1.so goes unreported.
  return "leak:libdbus-1.so\n";
}

namespace px::ui {
namespace {

namespace fs = std::filesystem;
using namespace px::testing;
using px::test::ShellOn;
using px::test::XvfbServer;
using namespace std::chrono_literals;

const std::u16string kHost = HostName("F0000000000000A1");
const std::u16string kViewer = u"CTRL#F0000000000000A2";

// Qt's toStdString gives UTF-8, so the expectations below can compare against UTF-8 literals,
// including the Persian window titles.
std::string U8(const QString& s) {
  return s.toStdString();
}

// Runs the Qt loop until pred holds; bounded.
bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    // Each round processes events for at most 20 ms, so pred is rechecked often and a timeout
    // overshoots its deadline only slightly.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// One display per process: the application stays connected to it.
XvfbServer& Xvfb() {
  // The server is allocated once and never deleted, so the display stays up until the process
  // exits, after the test environment has deleted the application.
  static XvfbServer* server = new XvfbServer(800, 600);
  return *server;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // DISPLAY must be set before the first TestApp call creates the application; later tests reuse
    // that application, and the "xcb" argument then has no effect.
    qputenv("DISPLAY", Xvfb().DisplayName().c_str());
    TestApp("xcb");
    // Both clients get this one sync object with auto-sync on, so it has to exist before the peers
    // are wired to it below.
    sync = std::make_unique<QtEventSync>();
    fs::create_directories(dir.Path() / "inbox");
    fs::create_directories(dir.Path() / "vinbox");
    fs::create_directories(dir.Path() / "out");
    host = std::make_unique<GatePeer>(gw.Port(), kHost, true, true);
    viewer = std::make_unique<GatePeer>(gw.Port(), kViewer, false, true);
    for (GatePeer* p : {host.get(), viewer.get()}) {
      p->cli.setEventSync(sync.get());
      p->cli.setAutoSyncEvents(true);
    }
    // The host writes received files into inbox and the viewer into vinbox; the tests read these
    // folders to check arrivals.
    hostFt.setBeTheHost(true);
    hostFt.setFileInboxPath(dir.Text("inbox"));
    // The flag is atomic, and the cancel test polls it from the Qt loop.
    hostFt.On_FileRecvCancel = [this](TPxPFileTransfer*, const PxText&, const PxText&, const PxText&, std::int64_t) {
      hostCancelled = true;
    };
    viewFt.setFileInboxPath(dir.Text("vinbox"));
    hostFt.setClient(&host->cli);
    viewFt.setClient(&viewer->cli);
    host->cli.setActive(true);
    viewer->cli.setActive(true);
    // Both peer logs must record a start before the window opens a connection through the viewer's
    // module.
    ASSERT_TRUE(Pump([&] { return host->log.Count("start") > 0 && viewer->log.Count("start") > 0; }));

    // form is a QPointer, so a window that deletes itself (the minimised-close test) leaves it
    // null, and TearDown then skips the delete.
    form = new TrdFileTransfer;
    // Opening a folder only records the path here, so tests can compare opened against the
    // expected folders.
    form->OpenFolder = [this](const QString& f) { opened.push_back(U8(f)); };
    form->setRemoteId(QStringLiteral("123456789"));
    form->UI().setUserName(kHost);
    form->UI().setModule(&viewFt);
    form->show();
    viewFt.Open(kHost);
    ASSERT_TRUE(Pump([&] { return form->Ready(); }));
  }
  void TearDown() override {
    if (form)
      delete form.data();
    viewer->cli.Stop();
    host->cli.Stop();
    hostFt.setClient(nullptr);
    viewFt.setClient(nullptr);
  }

  // Screenshot of the whole X screen, kept when PEXALDO_SHOT_DIR is set.
  void Shot(const std::string& name) {
    const QByteArray dirEnv = qgetenv("PEXALDO_SHOT_DIR");
    if (dirEnv.isEmpty())
      return;
    QApplication::processEvents();
    // ImageMagick's import captures the root window of the Xvfb display, which shows every mapped
    // window, the file box included.
    ShellOn(Xvfb().DisplayName(), "import -window root '" + dirEnv.toStdString() + "/" + name + ".png'");
  }

  // A drop is accepted only after its drag-enter was, so the enter event is sent first and its
  // acceptance asserted; this proves the target takes text/uri-list.
  void Drop(QWidget* target, const std::vector<fs::path>& paths) {
    QList<QUrl> urls;
    for (const auto& p : paths)
      urls.append(QUrl::fromLocalFile(QString::fromStdString(p.string())));
    QMimeData data;
    data.setUrls(urls);
    ASSERT_TRUE(data.hasFormat(QStringLiteral("text/uri-list")));
    const QPoint at(target->width() / 2, target->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
  }

  // Page 0 is the sending side and page 1 the receiving side; the tests read labels by object name
  // within the chosen page.
  QList<QProgressBar*> Bars(int page) {
    auto* tabs = form->findChild<QTabWidget*>();
    return tabs->widget(page)->findChildren<QProgressBar*>();
  }
  QLabel* Label(int page, const char* name) {
    return form->findChild<QTabWidget*>()->widget(page)->findChild<QLabel*>(QString::fromLatin1(name));
  }

  // Members are destroyed in reverse order: form's pointer, then the peers, then both modules, the
  // sync object, the gateway, and the scratch folder last.
  ScratchDir dir;
  TestGateway gw{[](gate::GatewayConfig& c) { c.longPollSec = 5; }};
  std::unique_ptr<QtEventSync> sync;
  TPxPFileTransfer hostFt, viewFt;
  std::unique_ptr<GatePeer> host, viewer;
  QPointer<TrdFileTransfer> form;
  std::vector<std::string> opened;
  std::atomic<bool> hostCancelled{false};
};

TEST_F(Session, OpenConnectionFillsTheTitleAndADroppedFileArrivesWithTheBarsDone) {
  EXPECT_EQ(U8(form->windowTitle()), "123456789 - فایلها");
  EXPECT_EQ(form->size(), QSize(273, 256));
  EXPECT_EQ(U8(Label(0, "speed")->text()), "-");
  // Because 251 is prime, the bytes don't repeat with a power-of-two period, so a misplaced chunk
  // shows up in the compare; e.g. i=36 gives 252 % 251 = 1.
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 % 251);
  dir.Write("out/report.bin", data);
  Drop(form, {dir.Path() / "out/report.bin"});
  ASSERT_TRUE(Pump([&] { return Label(0, "time")->text().startsWith("DONE. Completed in "); }))
      << U8(Label(0, "time")->text());
  // The sender is done when its last chunk went to the gateway; the receiver writes it after.
  EXPECT_TRUE(Pump([&] { return dir.Read("inbox/report.bin") == data; }));
  EXPECT_EQ(U8(Label(0, "fileName")->text()), "report.bin");
  // The folder label is the source directory with a trailing slash.
  EXPECT_EQ(U8(Label(0, "folder")->text()), U8(QString::fromStdU16String(dir.Text("out"))) + "/");
  EXPECT_TRUE(Label(0, "speed")->text().startsWith("Speed: "));
  for (QProgressBar* bar : Bars(0)) {
    EXPECT_EQ(bar->value(), 10000);
    EXPECT_TRUE(bar->styleSheet().contains("#c0c0c0"));  // silver when done
  }
  Shot("transfer-send-done");

  // Clicking the source folder opens it.
  opened.clear();
  form->OpenSourceFolder();
  EXPECT_EQ(opened, std::vector<std::string>{U8(QString::fromStdU16String(dir.Text("out"))) + "/"});
}

TEST_F(Session, AReceiveIntoTheInboxShowsDoneAndOpensTheInbox) {
  dir.Write("hostfiles/a.txt", std::string(5000, 'a'));
  dir.Write("hostfiles/b.txt", std::string(7000, 'b'));
  // Sending the folder hostfiles lands it under the viewer's inbox as vinbox/hostfiles.
  hostFt.Send(kViewer, dir.Text("hostfiles"), u"");
  ASSERT_TRUE(Pump([&] { return Label(1, "time")->text().startsWith("DONE. Completed in "); }));
  // An incoming transfer switches the window to the receiving page.
  EXPECT_EQ(form->findChild<QTabWidget*>()->currentIndex(), 1);
  EXPECT_EQ(U8(Label(1, "folder")->text()), "INBOX");
  EXPECT_EQ(dir.Read("vinbox/hostfiles/b.txt"), std::string(7000, 'b'));
  // A finished receive into the inbox opens the inbox once by itself, without a trailing slash,
  // unlike the source folder.
  EXPECT_EQ(opened, std::vector<std::string>{U8(QString::fromStdU16String(dir.Text("vinbox")))});
  for (QProgressBar* bar : Bars(1))
    EXPECT_EQ(bar->value(), 10000);
  Shot("transfer-receive-done");
  opened.clear();
  form->OpenTargetFolder();
  EXPECT_EQ(opened, std::vector<std::string>{U8(QString::fromStdU16String(dir.Text("vinbox")))});
}

TEST_F(Session, CancelDuringALargeUploadStopsItOnBothSides) {
  viewFt.setMaxSendChunkSize(65536);  // many cycles, so the cancel lands midway
  {
    std::ofstream big(dir.Path() / "out/big.bin", std::ios::binary);
    // 1 << 20 is 1 MiB, so 50 blocks make 52428800 bytes, or 800 chunks of 65536.
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 50; ++i)
      big << block;
  }
  Drop(form, {dir.Path() / "out/big.bin"});
  // At least one chunk has to be counted before the cancel click, so the cancel lands on a running
  // send.
  ASSERT_TRUE(Pump([&] { return form->UI().Send_BytesComplete() > 0; }));
  Shot("transfer-sending");
  form->findChild<QTabWidget*>()->widget(0)->findChild<QPushButton*>("cancel")->click();
  // Both sides must agree: the host saw the cancel, and the viewer has no active send left.
  ASSERT_TRUE(Pump([&] { return hostCancelled.load() && viewFt.ActiveSends() == 0; }));
  ASSERT_TRUE(Pump([&] { return Label(0, "fileName")->text() == "Cancelled"; }));
  std::error_code ec;
  // The host keeps only part of the file, fewer than the 50u << 20 bytes that were sent.
  EXPECT_LT(fs::file_size(dir.Path() / "inbox/big.bin", ec), 50u << 20);
}

TEST_F(Session, ClosedConnectionMarksTheWindowAndAMinimisedOneCloses) {
  hostFt.Close(kViewer);
  ASSERT_TRUE(Pump([&] { return !form->Ready(); }));
  // The first QLabel in the window is the status line that shows the closed state.
  EXPECT_EQ(U8(form->findChild<QLabel*>()->text()), "(Closed)");
  EXPECT_EQ(U8(Label(0, "speed")->text()), "Closed");
  EXPECT_EQ(U8(Label(1, "speed")->text()), "Closed");
  for (QProgressBar* bar : Bars(0))
    EXPECT_TRUE(bar->styleSheet().contains("#800000"));
  Shot("transfer-closed");

  viewFt.Open(kHost);
  ASSERT_TRUE(Pump([&] { return form->Ready(); }));
  // A minimised window that loses its connection deletes itself, which the QPointer reports as
  // null.
  form->showMinimized();
  hostFt.Close(kViewer);
  ASSERT_TRUE(Pump([&] { return form.isNull(); }));
}

TEST_F(Session, DropWithoutAModuleOnlyBeeps) {
  form->UI().setModule(nullptr);
  dir.Write("out/x.txt", "x");
  // With no module, SendDropped returns false, and nothing reaches the host's inbox.
  EXPECT_FALSE(form->SendDropped({QUrl::fromLocalFile(QString::fromStdU16String(dir.Text("out/x.txt")))}));
  EXPECT_FALSE(fs::exists(dir.Path() / "inbox/x.txt"));
}

TEST_F(Session, FileBoxBrowsesDownloadsAndRunsCommandsTheHostAllows) {
  dir.Write("share/doc.txt", std::string(12345, 'd'));
  fs::create_directories(dir.Path() / "share/old");
  // The explorer must be enabled before OpenBrowser can create the file box.
  form->setWithExplorer(true);
  form->OpenBrowser();
  TrdFileBrowser* box = form->Browser();
  ASSERT_NE(box, nullptr);
  // Ask always confirms, so no question dialog blocks the test.
  box->Ask = [](const QString&, bool) { return true; };
  EXPECT_EQ(U8(box->windowTitle()), "123456789 - جعبه فایل");
  // The box first lists drives, before any folder is typed in.
  ASSERT_TRUE(Pump([&] { return box->Files()->Rows().DriveList() && box->Files()->Rows().rowCount() > 0; }));

  const PxText share = dir.Text("share");
  box->DirectoryEdit()->setText(QString::fromStdU16String(share));
  box->Reload();
  // share holds doc.txt and old and shows three rows; after an allowed NewFolder it shows four.
  ASSERT_TRUE(Pump([&] { return box->Files()->Rows().rowCount() == 3; }));
  EXPECT_EQ(U8(box->DirectoryEdit()->text()), toUtf8(share));
  Shot("file-box");

  // Download the selected file into this side's inbox.
  auto* files = box->Files();
  int docRow = -1;
  for (int r = 0; r < files->Rows().rowCount(); ++r)
    if (files->Rows().RowAt(r).caption == "doc.txt")
      docRow = r;
  ASSERT_GE(docRow, 0);
  files->selectionModel()->select(files->Rows().index(docRow, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  box->DownloadSelected();
  ASSERT_TRUE(Pump([&] { return dir.Read("vinbox/doc.txt") == std::string(12345, 'd'); }));

  // Refused by the host: nothing changes, and the window says so.
  box->NewFolder();
  // RefreshPending goes false once the host's answer has been applied, refused or not.
  ASSERT_TRUE(Pump([&] { return !box->RefreshPending(); }));
  EXPECT_EQ(box->Status(), "no change");
  EXPECT_FALSE(fs::exists(dir.Path() / "share/New Folder"));

  // Allowed: the folder appears, and renaming it in place renames it on the host.
  hostFt.setGAllowFolderCreate(true);
  hostFt.setGAllowFolderRename(true);
  box->NewFolder();
  ASSERT_TRUE(Pump([&] { return !box->RefreshPending(); }));
  EXPECT_EQ(files->Rows().rowCount(), 4);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "share/New Folder"));
  EXPECT_EQ(box->Status(), "");
  int newRow = -1;
  for (int r = 0; r < files->Rows().rowCount(); ++r)
    if (files->Rows().RowAt(r).caption == "New Folder")
      newRow = r;
  ASSERT_GE(newRow, 0);
  // Rows() is const, and setData with EditRole is the path in-place editing takes: it puts the new
  // name into the command edit and renames on the host.
  auto& model = const_cast<TPxExplorerModel&>(files->Rows());
  ASSERT_TRUE(model.setData(model.index(newRow, 0), QStringLiteral("Reports"), Qt::EditRole));
  EXPECT_EQ(U8(box->CommandEdit()->text()), "Reports");
  ASSERT_TRUE(Pump([&] { return fs::is_directory(dir.Path() / "share/Reports"); }));
  ASSERT_TRUE(Pump([&] { return !box->RefreshPending(); }));
  EXPECT_EQ(box->Status(), "");
  EXPECT_FALSE(fs::exists(dir.Path() / "share/New Folder"));

  // Delete is refused by default: the host keeps the file.
  files->selectionModel()->clearSelection();
  for (int r = 0; r < files->Rows().rowCount(); ++r)
    if (files->Rows().RowAt(r).caption == "doc.txt")
      files->selectionModel()->select(files->Rows().index(r, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // The host's delete permission is left at its default, which refuses.
  box->DeleteSelected();
  ASSERT_TRUE(Pump([&] { return !box->RefreshPending(); }));
  EXPECT_EQ(box->Status(), "no change");
  EXPECT_TRUE(fs::exists(dir.Path() / "share/doc.txt"));

  // Closing the box lets the transfer window forget it.
  box->close();
  // The transfer window drops its pointer to the box once the box closes.
  ASSERT_TRUE(Pump([&] { return form->Browser() == nullptr; }));
}

}  // namespace
}  // namespace px::ui

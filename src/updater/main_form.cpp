#include "updater/main_form.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <climits>
#include <cstdio>

#include "uikit/pictures.h"
#include "updater/web_update.h"

namespace px::updater {
namespace {

// Every visible text of the window, as the product writes it.
constexpr char kCaption[] = "بهروز کننده پکسالدو";
constexpr char kTitle[] = "سیستم در حال بروز آوری میباشد. لطفا صبر کنید ...";
constexpr char kClose[] = "بستن";
constexpr char kChecking[] = "در حال بررسی نسخه جدید ...";
constexpr char kDownloading[] = "دانلود فایل %d";
constexpr char kError[] = "خطا: %s [%d]";
constexpr char kUpToDate[] = "سیستم شما به روز میباشد.";
constexpr char kMustClose[] = "برای اعمال به روز رسانی باید برنامه را ببندید. میخوای ببندی؟";

constexpr int kWidth = 500;
constexpr int kMinHeight = 190;
constexpr int kMaxHeight = 200;
constexpr int kStartDelayMs = 3000;
constexpr int kCloseDelayMs = 3000;

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Fills the "%s" and "%d" places of a text in order, in one pass, so a value is never read as a place.
QString Format(const char* pattern, const QStringList& values) {
  const QString text = Text(pattern);
  QString out;
  qsizetype next = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 1 < text.size() && (text[i + 1] == u's' || text[i + 1] == u'd') &&
        next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The diagnostic trace of the updater: one line per status on stderr.
void Trace(const QString& text) {
  std::fprintf(stderr, "Updater::%s\n", text.toUtf8().constData());
  std::fflush(stderr);
}

}  // namespace

TMainForm::TMainForm(const UpdaterOptions& options, const QString& installFolder, QWidget* parent)
    : QDialog(parent), FSilent(options.silent), starter_(installFolder, NativeScriptStyle()) {
  BuildWindow();
  clWebUpdate = new WebUpdate(UpdateSettings(options), this);
  HandleUpdateEvents();
  SetMarquee(true);
  // The script of the current folder goes, and so does the one this run appends to, so no earlier
  // run's commands are run again.
  for (const StarterScript& script : {StarterScript(QDir::currentPath(), NativeScriptStyle()), starter_})
    if (!script.Remove())
      Trace(QStringLiteral("cannot delete %1").arg(script.FilePath()));
  QTimer::singleShot(kStartDelayMs, this, &TMainForm::ExecuteUpdater);
}

void TMainForm::BuildWindow() {
  setWindowTitle(Text(kCaption));
  setFixedWidth(kWidth);
  setMinimumHeight(kMinHeight);
  setMaximumHeight(kMaxHeight);

  picture_ = new QLabel(this);
  picture_->setPixmap(ui::Picture(QStringLiteral("updater")).pixmap(48, 48));
  picture_->setAlignment(Qt::AlignTop);
  lbTitle = new QLabel(Text(kTitle), this);
  lbTitle->setWordWrap(true);
  lblStatus = new QLabel(this);
  lblStatus->setWordWrap(true);
  PbGeneral = new QProgressBar(this);
  PbGeneral->setTextVisible(false);
  bClose = new QPushButton(Text(kClose), this);
  bClose->setDefault(true);
  bClose->setAutoDefault(true);

  auto* texts = new QVBoxLayout;
  texts->addWidget(lbTitle);
  texts->addWidget(lblStatus);
  texts->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(picture_);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bClose);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top, 1);
  layout->addWidget(PbGeneral);
  layout->addLayout(buttons);
  resize(kWidth, kMinHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // "بستن" ends the program at once, whatever is running.
  connect(bClose, &QPushButton::clicked, this, [this] { CloseAndQuit(0); });
}

WebUpdateSettings TMainForm::UpdateSettings(const UpdaterOptions& options) {
  WebUpdateSettings settings;
  settings.productName = QString::fromLatin1(kProductName);
  settings.listUrl = options.listUrl;
  settings.updateDir = QDir::current().filePath(QString::fromLatin1(kUpdateDir));
  settings.actualUpdateInfoFile = QDir::current().filePath(QString::fromLatin1(kActualUpdateInfoFile));
  settings.currentVersion = QStringLiteral(PEXALDO_VERSION);
  settings.publicKeyPem = options.publicKeyPem;
  settings.caFile = options.caFile;
  settings.timeoutMs = options.timeoutSeconds * 1000;
  settings.maxListBytes = kMaxListBytes;
  return settings;
}

void TMainForm::HandleUpdateEvents() {
  clWebUpdate->OnBeforeDownload = [this](const QUrl&, const QString&) { SetMarquee(false); };
  clWebUpdate->OnDownloadProgress = [this](int updateNo, qint64 downloaded, qint64 total) {
    SetStatus(Format(kDownloading, {QString::number(updateNo + 1)}));
    // The bar counts in int; very large files are shown in KiB.
    const int shift = total > INT_MAX ? 10 : 0;
    PbGeneral->setMaximum(static_cast<int>(total >> shift));
    PbGeneral->setValue(static_cast<int>(downloaded >> shift));
  };
  clWebUpdate->OnError = [this](int, const QString& text, int code) {
    SetStatus(Format(kError, {text, QString::number(code)}));
    // Nobody can close a hidden window: a silent run ends instead, reporting the failure.
    if (FSilent)
      CloseAndQuit(1);
  };
  clWebUpdate->OnNoUpdatesFound = [this] {
    SetStatus(Text(kUpToDate));
    QTimer::singleShot(kCloseDelayMs, this, [this] { CloseAndQuit(0); });
  };
  clWebUpdate->OnRunUpdate = [this](const UpdateEntry& update, bool& canRun, QString& error) {
    if (!update.needsTerminate)
      return;
    SetMarquee(true);
    starter_.AppendLines(update.scriptLines, &error);
    canRun = false;
  };
  clWebUpdate->OnTerminating = [this](bool& canTerminate) {
    canTerminate = QMessageBox::question(this, windowTitle(), Text(kMustClose), QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::Yes) == QMessageBox::Yes;
  };
  clWebUpdate->OnTerminate = [this] { CloseAndQuit(0); };
}

TMainForm::~TMainForm() {
  clWebUpdate->Stop();
  QString error;
  if (!starter_.AppendRestart(QCoreApplication::applicationFilePath(), &error))
    Trace(error);
}

void TMainForm::ExecuteUpdater() {
  if (!isVisible() && !FSilent)
    show();
  SetStatus(Text(kChecking));
  clWebUpdate->Start();
}

void TMainForm::reject() {
  CloseAndQuit(0);
}

void TMainForm::SetStatus(const QString& text) {
  // Progress repeats the same status for every block received.
  if (text == lblStatus->text())
    return;
  lblStatus->setText(text);
  lblStatus->repaint();
  Trace(text);
}

void TMainForm::SetMarquee(bool marquee) {
  if (marquee)
    PbGeneral->setRange(0, 0);
  else if (PbGeneral->maximum() == 0)
    PbGeneral->setRange(0, 100);
}

void TMainForm::CloseAndQuit(int exitCode) {
  clWebUpdate->Stop();
  QDialog::reject();  // hides; the window itself goes when main() returns
  QCoreApplication::exit(exitCode);
}

}  // namespace px::updater

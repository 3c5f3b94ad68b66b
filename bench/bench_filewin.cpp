// Listing a folder of 10 000 files in the file explorer (listing, rows, icons, sorting by
// name) against the toolkit's own QFileSystemModel loading the same folder, in the same run.
#include <QApplication>
#include <QEventLoop>
#include <QFileSystemModel>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "filetransfer/native_names.h"
#include "filetransfer/ui/file_explorer.h"

namespace {

namespace fs = std::filesystem;
// Number of files placed in the temporary folder.
constexpr int kEntries = 10000;

// Built once on first call. mkdtemp fills in the XXXXXX part with a unique suffix. Extensions
// cycle with i % 6, so file7 gets .png and file5 gets none; each file holds its own index.
const fs::path& BigFolder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "pexaldo-bench-XXXXXX").string();
    // A failure throws, which ends the program before any folder listing is timed.
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("mkdtemp failed");
    const char* exts[] = {".txt", ".png", ".pdf", ".cpp", ".tar.gz", ""};
    for (int i = 0; i < kEntries; ++i)
      std::ofstream(fs::path(tmpl) / ("file" + std::to_string(i) + exts[i % 6])) << i;
    return fs::path(tmpl);
  }();
  return dir;
}

// One explorer is reused, so each iteration reopens the same folder in an existing window.
void BM_ExplorerListsFolder(benchmark::State& state) {
  px::ui::TPxPFileExplorer explorer;
  explorer.setLocal(true);
  const px::PxText folder = px::TextOf(BigFolder());
  for (auto _ : state) {
    explorer.OpenFolder(folder);
    benchmark::DoNotOptimize(explorer.Rows().rowCount());
  }
  state.counters["rows"] = explorer.Rows().rowCount();
}
BENCHMARK(BM_ExplorerListsFolder)->Unit(benchmark::kMillisecond);

// Baseline: a fresh QFileSystemModel until its folder is loaded and sorted by name.
void BM_QFileSystemModelListsFolder(benchmark::State& state) {
  const QString folder = QString::fromStdString(BigFolder().string());
  int rows = 0;
  for (auto _ : state) {
    QFileSystemModel model;
    QEventLoop loop;
    QObject::connect(&model, &QFileSystemModel::directoryLoaded, &loop, &QEventLoop::quit);
    // Ends the wait after 60 s if directoryLoaded never fires. The iteration then counts whatever
    // rows were loaded.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    const QModelIndex root = model.setRootPath(folder);
    loop.exec();
    // Inside the timed loop, since the explorer's listing includes sorting by name.
    model.sort(0);
    rows = model.rowCount(root);
  }
  state.counters["rows"] = rows;
}
BENCHMARK(BM_QFileSystemModelListsFolder)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication exists so no display server is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Uses the error_code overload so a failed removal does not throw at exit. If no benchmark ran,
  // this call still creates the folder first.
  fs::remove_all(BigFolder(), ec);
  return 0;
}

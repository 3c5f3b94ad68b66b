// Checking a 100 MB update file (size and SHA-256, as the updater does before it prepares anything)
// against the system's sha256sum on the same file in the same run. The counter "vs_sha256sum" is
// the updater's time over sha256sum's; the goal is at most 1.2. The file is read once before both,
// so both hash from the page cache.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "updater/file_digest.h"

namespace {

constexpr qint64 kFileBytes = 100LL << 20;

struct UpdateFile {
  QTemporaryDir dir;
  QString path;
  QByteArray sha256;
  UpdateFile() : path(dir.filePath("update.bin")) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
      throw std::runtime_error("cannot write the test file");
    QByteArray block(1 << 20, Qt::Uninitialized);
    std::srand(7);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 done = 0; done < kFileBytes; done += block.size()) {
      for (char& c : block)
        c = static_cast<char>(std::rand());
      file.write(block);
      hash.addData(block);
    }
    sha256 = hash.result();
  }
};

UpdateFile& File() {
  static UpdateFile file;
  return file;
}

double gBaselineNs = 0;

template <class Fn>
double Timed(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Baseline_Sha256sum(benchmark::State& st) {
  const QString path = File().path;
  const QByteArray expected = File().sha256.toHex();
  double total = 0;
  for (auto _ : st) {
    QByteArray out;
    const double ns = Timed([&] {
      QProcess sum;
      sum.start("sha256sum", {path});
      sum.waitForFinished(-1);
      out = sum.readAllStandardOutput();
    });
    if (!out.startsWith(expected))
      st.SkipWithError("sha256sum disagrees");
    total += ns;
    st.SetIterationTime(ns / 1e9);
  }
  gBaselineNs = total / static_cast<double>(st.iterations());
  st.counters["vs_sha256sum"] = 1.0;
  st.SetBytesProcessed(st.iterations() * kFileBytes);
}

void BM_CheckFile(benchmark::State& st) {
  const UpdateFile& file = File();
  double total = 0;
  for (auto _ : st) {
    QString wrong;
    const double ns = Timed([&] { wrong = px::updater::CheckFile(file.path, kFileBytes, file.sha256); });
    if (!wrong.isEmpty())
      st.SkipWithError("the check failed");
    total += ns;
    st.SetIterationTime(ns / 1e9);
  }
  if (gBaselineNs > 0)
    st.counters["vs_sha256sum"] = total / static_cast<double>(st.iterations()) / gBaselineNs;
  st.SetBytesProcessed(st.iterations() * kFileBytes);
}

// Warm the page cache before the first measurement.
void BM_Warm(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(px::updater::Sha256OfFile(File().path));
}

BENCHMARK(BM_Warm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Sha256sum)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckFile)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

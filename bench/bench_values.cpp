// Value model speed: an 8 MiB String through the code format against a plain
// memcpy of the same bytes, and records of many fields.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "platform/posix/allocator_tuning.h"
#include "values/values.h"

namespace {

// 8 × 1,048,576 = 8,388,608 bytes.
constexpr std::size_t kBig = 8u << 20;

// Fixed seed, so every run and every benchmark uses the same bytes. Each byte takes the low 8 bits
// of one generator output.
std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(42);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Baseline: copying the bytes once.
void BM_Memcpy8MiB(benchmark::State& state) {
  std::string src = randomBytes(kBig), dst(kBig, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBig);
    // Together with ClobberMemory this keeps the copy into dst from being dropped as unused.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Lets the results show bytes per second, comparable across the 8 MiB benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_Memcpy8MiB);

void BM_StringEncode8MiB(benchmark::State& state) {
  px::TPxStringValue v(randomBytes(kBig));
  for (auto _ : state) benchmark::DoNotOptimize(v.toCode());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_StringEncode8MiB);

void BM_StringDecode8MiB(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  std::string code = px::TPxStringValue(randomBytes(kBig)).toCode();
  for (auto _ : state) benchmark::DoNotOptimize(px::ObjectFromCode(code));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_StringDecode8MiB);

void BM_StringRoundTrip8MiB(benchmark::State& state) {
  px::TPxStringValue v(randomBytes(kBig));
  // Timed as one encode followed by one decode, which is the cost of the whole trip.
  for (auto _ : state) benchmark::DoNotOptimize(px::ObjectFromCode(v.toCode()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_StringRoundTrip8MiB);

// Fields are named field0 to field{n-1}, each holding its own index as an integer.
std::unique_ptr<px::TPxRecord> recordOf(int fields) {
  auto r = std::make_unique<px::TPxRecord>();
  for (int i = 0; i < fields; ++i) r->setAsInteger(u"field" + px::asciiToText(std::to_string(i)), i);
  return r;
}

void BM_RecordEncode(benchmark::State& state) {
  auto r = recordOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r->toCode());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RecordEncode)->Arg(10000)->Complexity(benchmark::oN);

void BM_RecordDecode(benchmark::State& state) {
  std::string code = recordOf(static_cast<int>(state.range(0)))->toCode();
  for (auto _ : state) benchmark::DoNotOptimize(px::TPxRecord::FromCode(code));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RecordDecode)->Arg(10000)->Complexity(benchmark::oNLogN);

// One lookup by name (case folded) in records of growing size: should grow like log N.
void BM_RecordLookup(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto r = recordOf(n);
  std::vector<px::PxText> names;
  std::mt19937 rng(7);
  // Names are upper case while the stored ones are lower case, so every lookup goes through case
  // folding. rng() % n always picks an existing field.
  for (int i = 0; i < 1024; ++i) names.push_back(u"FIELD" + px::asciiToText(std::to_string(rng() % n)));
  std::size_t i = 0;
  // i & 1023 cycles through the 1024 prepared names: after 1023 it wraps to 0.
  for (auto _ : state) benchmark::DoNotOptimize(r->asInteger(names[i++ & 1023]));
  state.SetComplexityN(n);
}
// Sizes 10, 100, 1,000, 10,000 and 100,000, multiplied by 10 each step.
BENCHMARK(BM_RecordLookup)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oLogN);

}  // namespace

int main(int argc, char** argv) {
  // The programs tune the allocator the same way (see allocator_tuning.h);
  // --default-allocator measures without it.
  bool tune = true;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--default-allocator") tune = false, argv[i] = const_cast<char*>("");
  // Runs before Initialize and before any benchmark allocates, so every measurement sees the tuned
  // allocator.
  if (tune) px::platform::tuneAllocatorForLargeMessages();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

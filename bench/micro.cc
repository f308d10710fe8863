// Micro-benchmarks of the stages of every run: parse, the edit or the report,
// write.
// Run with the path of a generated dictionary:
//   korva-micro bench/data/census-30mb.json
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dictionary/json_stream.h"
#include "dictionary/json_writer.h"
#include "edits/special_values.h"

namespace {

using namespace korva;

// Must be set before the first call of File, which reads the path once and keeps the text for the
// rest of the run.
std::string g_path;

// The file's text, read once.
const std::string& File() {
  static const std::string text = [] {
    std::ifstream in(g_path, std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", g_path.c_str());
      std::exit(1);
    }
    return std::move(whole).str();
  }();
  return text;
}

// Parsed on first use and then shared by the edit, report and write benchmarks. It is handed out
// const because a change would carry over into later measurements.
const CDataDict& Dict() {
  static CDataDict dict = [] {
    CDataDict d;
    ParseDictionary(File(), d);
    return d;
  }();
  return dict;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    CDataDict dict;
    benchmark::DoNotOptimize(ParseDictionary(File(), dict));
  }
  // Throughput is counted in bytes of the input file: 10 iterations over 30 MB count as 300 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * File().size()));
}

// Each edit runs on a fresh copy; the copy is not timed.
template <void (*Edit)(CDataDict&)>
void BM_Edit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Without a new copy, the second pass would sort what is already sorted or delete from what is
    // already stripped. The copy is destroyed at the end of the body with the clock running, so
    // freeing it is part of the time.
    CDataDict dict = Dict();
    state.ResumeTiming();
    Edit(dict);
    benchmark::DoNotOptimize(dict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * File().size()));
}

void BM_Report(benchmark::State& state) {
  for (auto _ : state) {
    // Starts empty on each pass, so one pass's report does not pile onto the last.
    std::string text;
    ReportSpecialValues(Dict(), text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * File().size()));
}

// The sink only counts the bytes and drops them, so no file is written in the timing. `bytes`
// restarts on each pass and ends as the size of one output, which the throughput is based on
// instead of the input's size.
void BM_Serialize(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    WriteDictionary(Dict(), [&bytes](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit<SortSpecialValues>)->Name("BM_Sort")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit<DeleteSpecialValues>)->Name("BM_Delete")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark flags it knows out of argv, so it has to run before the path is looked for
  // in argv[1].
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "use: %s DICTIONARY [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_path = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

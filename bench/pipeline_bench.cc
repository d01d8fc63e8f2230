// Per-chunk costs of the upload and download pipelines, stage by stage, on
// 4 MiB chunks of text-like and of random data, and the whole upload sequence
// (compress, encrypt, hash, erasure-code) against the sum of its stages.
//
// Each stage runs on exactly what the pipeline hands it: encryption on the
// stored chunk bytes (the zstd frame when compression was kept), hashing and
// erasure coding on the ciphertext. So for each kind of data the sum of the
// stages' per-chunk times is the cost the whole sequence should not exceed by
// much; the program prints that ratio at the end.
//
// --text_input=PATH and --random_input=PATH take the first 4 MiB of those
// files in place of the generated chunks, so that another benchmark can
// compare its own data's throughput with these stages on the same bytes.
//
// Every stage runs on one thread; pin the program to one core (taskset -c N)
// for steadier figures. By default each benchmark is repeated five times and
// the medians are compared.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/allocator.h"
#include "core/chunk/chunk_seal.h"
#include "core/chunk/chunking.h"
#include "core/crypto/crypto.h"
#include "core/erasure/erasure.h"

namespace morvane::core {
namespace {

constexpr size_t kChunk = size_t{4} << 20;

// Text-like bytes: words of a fixed vocabulary drawn with a skewed
// distribution, with punctuation, numbers and line breaks. zstd level 3
// compresses it about as well as, and at the speed of, ordinary prose.
Bytes text_chunk() {
  std::mt19937_64 rng(1);
  std::vector<std::string> vocab(4096);
  for (auto& w : vocab) {
    const size_t len = 1 + rng() % 11;
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  }
  std::uniform_real_distribution<double> u(0, 1);
  std::string s;
  s.reserve(kChunk + 64);
  while (s.size() < kChunk) {
    const double x = u(rng);
    s += vocab[static_cast<size_t>(x * x * x * static_cast<double>(vocab.size()))];
    const uint64_t r = rng() % 100;
    if (r < 6) s += ", ";
    else if (r < 10) s += ".\n";
    else if (r < 12) s.append(1, ' ').append(std::to_string(rng() % 100000)).append(1, ' ');
    else s += ' ';
  }
  s.resize(kChunk);
  return Bytes(s.begin(), s.end());
}

Bytes random_chunk() {
  Bytes b(kChunk);
  random_fill(b.data(), b.size());
  return b;
}

// Set from the command line: files standing in for the generated chunks.
std::string g_text_input, g_random_input;

Bytes first_chunk_of(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(2);
  }
  Bytes b(kChunk);
  b.resize(std::fread(b.data(), 1, b.size(), f));
  std::fclose(f);
  if (b.empty()) {
    std::fprintf(stderr, "%s: empty\n", path.c_str());
    std::exit(2);
  }
  return b;
}

// What each stage of the pipeline sees for one kind of data.
struct Inputs {
  Bytes plain;
  Bytes stored;  // what goes to encryption
  bool compressed = false;
  Encrypted encrypted;
};

const Key& bench_key() {
  static const Key key = random_array<32>();
  return key;
}

Inputs make_inputs(Bytes plain) {
  Inputs in;
  in.plain = std::move(plain);
  auto frame = maybe_compress(in.plain);
  in.compressed = frame.has_value();
  in.stored = frame ? std::move(*frame) : in.plain;
  in.encrypted = encrypt_data(in.stored, bench_key());
  return in;
}

const Inputs& inputs(int kind) {
  static const Inputs text =
      make_inputs(g_text_input.empty() ? text_chunk() : first_chunk_of(g_text_input));
  static const Inputs random =
      make_inputs(g_random_input.empty() ? random_chunk() : first_chunk_of(g_random_input));
  return kind == 0 ? text : random;
}

const char* kind_name(int kind) { return kind == 0 ? "text" : "random"; }

void bytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void compress(benchmark::State& state, int kind) {
  const auto& in = inputs(kind);
  for (auto _ : state) benchmark::DoNotOptimize(maybe_compress(in.plain));
  bytes(state, in.plain.size());
  state.SetLabel(in.compressed ? "kept, " + std::to_string(in.stored.size() * 100 / in.plain.size()) +
                                     "% of plain"
                              : "not kept");
}

void decompress(benchmark::State& state, int kind) {
  const auto& in = inputs(kind);
  for (auto _ : state) benchmark::DoNotOptimize(maybe_decompress(in.stored, in.compressed));
  bytes(state, in.plain.size());
  if (!in.compressed) state.SetLabel("stored plain: a copy");
}

void encrypt(benchmark::State& state, int kind) {
  const auto& in = inputs(kind);
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_data(in.stored, bench_key()));
  bytes(state, in.stored.size());
}

void decrypt(benchmark::State& state, int kind) {
  const auto& in = inputs(kind);
  for (auto _ : state)
    benchmark::DoNotOptimize(decrypt_data(in.encrypted.data, bench_key(), in.encrypted.nonce));
  bytes(state, in.encrypted.data.size());
}

void hash(benchmark::State& state, int kind) {
  const auto& in = inputs(kind);
  for (auto _ : state) benchmark::DoNotOptimize(blake3_hex(in.encrypted.data));
  bytes(state, in.encrypted.data.size());
}

void rs_encode(benchmark::State& state, int kind, size_t k, size_t m) {
  const auto& in = inputs(kind);
  for (auto _ : state) benchmark::DoNotOptimize(erasure_encode(in.encrypted.data, k, m));
  bytes(state, in.encrypted.data.size());
}

// Rebuilds with data shards 0 and 1 missing (the worst case: two rows to
// compute from k others); the parity shards stand in for them.
void rs_rebuild(benchmark::State& state, int kind, size_t k, size_t m) {
  const auto& in = inputs(kind);
  const auto shards = erasure_encode(in.encrypted.data, k, m);
  std::vector<std::optional<Bytes>> slots(shards.begin(), shards.end());
  slots[0].reset();
  slots[1].reset();
  for (auto _ : state)
    benchmark::DoNotOptimize(erasure_reconstruct(slots, k, m, in.encrypted.data.size()));
  bytes(state, in.encrypted.data.size());
}

// The upload sequence for one chunk, as the pipeline runs it: seal_chunk
// compresses, encrypts, names and erasure-codes in one pass, so its steps are
// not timed apart here.
void whole_sequence(benchmark::State& state, int kind, size_t k, size_t m) {
  const auto& in = inputs(kind);
  for (auto _ : state) benchmark::DoNotOptimize(seal_chunk(in.plain, bench_key(), k, m));
  bytes(state, in.plain.size());
}

// Console output as usual, plus the CPU time per iteration of every
// benchmark, in seconds, for the summary: the median over the repetitions when
// there are several (the machine may be busy with other work), else the mean.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const double secs = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto& t = times_[r.run_name.str()];
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        t.median = secs;
      } else if (r.run_type == Run::RT_Iteration) {
        t.sum += secs;
        ++t.count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, or a negative value when the benchmark did not run.
  double seconds(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return -1;
    if (it->second.median > 0) return it->second.median;
    return it->second.count ? it->second.sum / it->second.count : -1;
  }

 private:
  struct Times {
    double sum = 0;
    int count = 0;
    double median = -1;
  };
  std::map<std::string, Times> times_;
};

void print_summary(const Recorder& rec) {
  std::printf("\nWhole upload sequence against the sum of its stages (same run, CPU time):\n");
  for (int kind = 0; kind < 2; ++kind) {
    for (const char* code : {"4+2", "10+4"}) {
      const std::string suffix = std::string("/") + kind_name(kind);
      const std::string stages[] = {"compress" + suffix, "encrypt" + suffix,
                                    "blake3" + suffix, std::string("rs_encode_") + code + suffix};
      double sum = 0;
      bool complete = true;
      for (const auto& s : stages) {
        const double t = rec.seconds(s);
        complete = complete && t > 0;
        sum += t;
      }
      const double whole = rec.seconds(std::string("sequence_") + code + suffix);
      if (!complete || whole <= 0) continue;
      const double mb = static_cast<double>(kChunk) / 1e6;
      std::printf("  %-6s RS %-4s  stages %8.1f MB/s  whole %8.1f MB/s  ratio %.3f\n",
                  kind_name(kind), code, mb / sum, mb / whole, sum / whole);
    }
  }
}

void register_all() {
  for (int kind = 0; kind < 2; ++kind) {
    const std::string s = std::string("/") + kind_name(kind);
    auto reg = [](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond);
    };
    reg("compress" + s, [kind](benchmark::State& st) { compress(st, kind); });
    reg("decompress" + s, [kind](benchmark::State& st) { decompress(st, kind); });
    reg("encrypt" + s, [kind](benchmark::State& st) { encrypt(st, kind); });
    reg("decrypt" + s, [kind](benchmark::State& st) { decrypt(st, kind); });
    reg("blake3" + s, [kind](benchmark::State& st) { hash(st, kind); });
    for (auto [k, m] : {std::pair<size_t, size_t>{4, 2}, {10, 4}}) {
      const std::string code = std::to_string(k) + "+" + std::to_string(m);
      reg("rs_encode_" + code + s, [=](benchmark::State& st) { rs_encode(st, kind, k, m); });
      reg("rs_rebuild_" + code + s, [=](benchmark::State& st) { rs_rebuild(st, kind, k, m); });
      reg("sequence_" + code + s, [=](benchmark::State& st) { whole_sequence(st, kind, k, m); });
    }
  }
}

}  // namespace
}  // namespace morvane::core

namespace {

// Removes the first argument that is `name` or starts with `name=` and
// returns its value ("" for the bare form).
std::optional<std::string> take_flag(int& argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(name)) continue;
    const std::string_view rest = arg.substr(name.size());
    if (!rest.empty() && rest.front() != '=') continue;
    std::string value(rest.empty() ? rest : rest.substr(1));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocator settings keep chunk buffers in the heap (see
  // core/allocator.h); --malloc_defaults measures glibc's defaults instead.
  const bool malloc_defaults = take_flag(argc, argv, "--malloc_defaults").has_value();
  morvane::core::g_text_input = take_flag(argc, argv, "--text_input").value_or("");
  morvane::core::g_random_input = take_flag(argc, argv, "--random_input").value_or("");
  if (!malloc_defaults) morvane::core::tune_allocator_for_large_buffers();
  std::printf("allocator: %s\n", malloc_defaults ? "glibc defaults"
                                                  : "mmap threshold 64 MiB, trim threshold 1 GiB, one arena");

  // Five repetitions with their aggregates only, unless asked otherwise: the
  // summary compares medians, which a busy machine disturbs far less than means.
  std::vector<char*> args(argv, argv + argc);
  bool reps_given = false;
  for (int i = 1; i < argc; ++i)
    reps_given = reps_given || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  std::string reps = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  if (!reps_given) {
    args.insert(args.begin() + 1, aggregates.data());
    args.insert(args.begin() + 1, reps.data());
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  morvane::core::register_all();
  morvane::core::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  morvane::core::print_summary(rec);
  benchmark::Shutdown();
  return 0;
}

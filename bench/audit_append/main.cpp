// The time from an act to its record being on disk: AuditTrail::Append of a
// record of usual size (a put of two programs, with their hashes and the
// commit made) with the trail's synchronous writes, one after another. The
// goal is well under 5 ms per act, so that the record never slows the
// answer down noticeably.
//
// The database goes into a fresh folder under Q418_BENCH_DIR, else the
// system's temporary folder; it must be a real disk (a folder in memory
// measures no sync at all): the file system's kind is printed with the
// figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/audit/AuditTrail.h"

namespace {

using q418::service::audit::AuditRecord;
using q418::service::audit::AuditTrail;

std::filesystem::path BenchFolder() {
  const char* chosen = std::getenv("Q418_BENCH_DIR");
  const std::filesystem::path base =
      chosen != nullptr ? chosen : std::filesystem::temp_directory_path();
  std::string pattern = (base / "q418-audit-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    std::exit(1);
  }
  return pattern;
}

std::string FileSystemKind(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994:
      return "tmpfs (in memory: no real sync)";
    case 0xEF53:
      return "ext2/3/4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
      return hex;
    }
  }
}

AuditRecord UsualRecord() {
  return {.user = "alice",
          .address = "127.0.2.17",
          .machine = "mill-3",
          .act = "put",
          .files = {{"O1234", 48213,
                     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                    {"O1235", 1532,
                     "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"}},
          .commit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904",
          .result = "ok"};
}

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = BenchFolder();
  return folder;
}

void BM_AuditAppend(benchmark::State& state) {
  const auto file = Folder() / ("trail-" + std::to_string(state.range(0)) + ".db");
  AuditTrail trail(file);
  const AuditRecord record = UsualRecord();
  // Each act's own time too: the goal holds for the slow ones (a WAL
  // checkpoint now and then), not only on average.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(trail.Append(record));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
// The argument only names the file. Real time: the wait for the disk is
// not CPU time.
BENCHMARK(BM_AuditAppend)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("folder", Folder().string());
  benchmark::AddCustomContext("file_system", FileSystemKind(Folder()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}

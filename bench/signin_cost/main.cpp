// bench_signin_cost: the time of one password check at DefaultPasswordCost()
// and the memory it takes; a sign-in for a known name, an unknown one and a
// damaged stored hash should all cost the same.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "service/auth/Accounts.h"
#include "service/auth/Secrets.h"

namespace {

using namespace q418::service::auth;

void ReportCost(benchmark::State& state) {
  const PasswordCost cost = DefaultPasswordCost();
  state.counters["passes"] = static_cast<double>(cost.operations);
  state.counters["memory_MiB"] = static_cast<double>(cost.memoryBytes >> 20);
}

void BM_VerifyPassword(benchmark::State& state) {
  const std::string hash = HashPassword("a shop password");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword(hash, "a shop password"));
  ReportCost(state);
}

void BM_VerifyDamagedHash(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(VerifyPassword("$argon2id$damaged", "a shop password"));
  ReportCost(state);
}

// SignIn through an accounts file, for a name that exists (arg 1) or not (0).
void BM_SignIn(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "q418-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    Accounts accounts(std::filesystem::path(folder) / "accounts");
    accounts.AddUser("alice", Role::Operator, "a shop password");
    const std::string name = state.range(0) ? "alice" : "mallory";
    for (auto _ : state) benchmark::DoNotOptimize(accounts.SignIn(name, "wrong password"));
  }
  std::filesystem::remove_all(folder);
  ReportCost(state);
}

BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VerifyDamagedHash)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SignIn)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

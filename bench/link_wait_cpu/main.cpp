// How much CPU the link burns while it waits: a query whose answer never
// comes (nobody serves the pty) waits out its full time-out in the event loop.
// The process CPU time over that wait, port threads included, must stay
// under 2% of one core. Prints a table; exits 1 when a row is over the limit.
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>

#include "link/ComQ418.h"

namespace {

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 2;
  }
  q418::link::TComQ418 link(nullptr, &app);
  link.SetDevicePath(name);
  link.OpenPort(1, 115200);

  constexpr double kLimitPercent = 2.0;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  bool over = false;
  std::printf("%-4s %-28s %10s %10s %8s\n", "run", "wait", "wall ms", "cpu ms", "% core");
  for (int i = 1; i <= runs; ++i) {
    QElapsedTimer wall;
    const double cpu0 = ProcessCpuMs();
    wall.start();
    int code = 0;
    try {
      link.GetFileCount();  // "FNBR", 5000 ms
    } catch (const q418::link::EComQ418& e) {
      code = e.Code;
    }
    const double wallMs = static_cast<double>(wall.elapsed());
    const double cpuMs = ProcessCpuMs() - cpu0;
    const double percent = 100.0 * cpuMs / wallMs;
    over = over || percent >= kLimitPercent || code != 1;
    std::printf("%-4d %-28s %10.0f %10.1f %7.2f%%\n", i, "WaitAnswer time-out 5000 ms", wallMs,
                cpuMs, percent);
  }
  std::printf("limit: %.1f%% of one core -> %s\n", kLimitPercent, over ? "OVER" : "ok");
  link.ClosePort();
  ::close(master);
  ::close(slave);
  return over ? 1 : 0;
}

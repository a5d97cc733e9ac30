// A long listing in the main window: the real TFileForm against the in-process
// simulated Q418 with N generated entries (5000 by default), driven from inside
// the GUI event loop as the operator drives it.
//
// A heartbeat timer ticks every 5 ms; the largest gap between two ticks, less
// the 5 ms period, is the longest time the event loop could not run (the
// window froze). Each command is started from the event loop and followed by
// a settling time, so the deferred layout and painting of the rows count too.
//
//   bench_window_listing [--entries N] [--baud B] [--runs R] [--settle MS]
//
// Prints one table: for each command its wall time, the time per entry and the
// longest stall. The Refresh is also taken apart into its read, sort and fill
// (each run on its own, in the loop, in the order the Refresh runs them).
// Exits 1 when a stall is longer than 100 ms or the window did not show the
// listing it was given.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/ComQ418.h"
#include "sim/Simulator.h"
#include "window/FileManager.h"
#include "window/Settings.h"

namespace w = q418::window;

namespace {

constexpr double kStallLimitMs = 100.0;
constexpr int kBeatMs = 5;

// Warnings go to stderr; nothing here waits for a person.
class BenchPrompts : public w::Prompts {
 public:
  int warnings = 0;
  void Information(QWidget*, const QString& t) override {
    std::fprintf(stderr, "info: %s\n", qPrintable(t));
  }
  void Warning(QWidget*, const QString& t) override {
    ++warnings;
    std::fprintf(stderr, "warning: %s\n", qPrintable(t));
  }
  int Confirm(QWidget*, const QString&, bool) override { return w::mrNo; }
  void Error(QWidget*, const QString& t) override {
    ++warnings;
    std::fprintf(stderr, "error: %s\n", qPrintable(t));
  }
  QStringList OpenFiles(QWidget*, w::FileDialogState&) override { return {}; }
  bool SaveFile(QWidget*, w::FileDialogState&) override { return false; }
};

// The GUI thread's own CPU time and its time spent runnable but waiting for
// a core (scheduler statistics), in ns; zeros where the kernel has none.
struct ThreadTimes {
  qint64 cpuNs = 0;
  qint64 queuedNs = 0;
};

ThreadTimes GuiThreadTimes() {
  ThreadTimes t;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    long long cpu = 0, queued = 0;
    if (std::fscanf(f, "%lld %lld", &cpu, &queued) == 2) t = {cpu, queued};
    std::fclose(f);
  }
  return t;
}

// Largest gap between two ticks of a fast timer: how long the loop was held.
// For that gap it also keeps how much of it the GUI thread spent on a core
// (work done without returning to the loop) and how much waiting for one (a
// busy machine, not the window).
class Heartbeat {
 public:
  struct Gap {
    double stallMs = 0;   // the gap less the period itself
    double cpuMs = 0;     // GUI thread on a core during the gap
    double queuedMs = 0;  // GUI thread runnable, waiting for a core
  };

  Heartbeat() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      const ThreadTimes times = GuiThreadTimes();
      if (now - lastNs_ > maxGapNs_) {
        maxGapNs_ = now - lastNs_;
        worst_.cpuMs = static_cast<double>(times.cpuNs - last_.cpuNs) / 1e6;
        worst_.queuedMs = static_cast<double>(times.queuedNs - last_.queuedNs) / 1e6;
      }
      lastNs_ = now;
      last_ = times;
    });
    clock_.start();
  }
  void Start() {
    maxGapNs_ = 0;
    worst_ = {};
    lastNs_ = clock_.nsecsElapsed();
    last_ = GuiThreadTimes();
    timer_.start(kBeatMs);
  }
  Gap Stop() {
    timer_.stop();
    worst_.stallMs = std::max(0.0, static_cast<double>(maxGapNs_) / 1e6 - kBeatMs);
    return worst_;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 lastNs_ = 0;
  ThreadTimes last_;
  qint64 maxGapNs_ = 0;
  Gap worst_;
};

struct Sample {
  double wallMs = 0;     // the command itself (the call, without the settling time)
  Heartbeat::Gap worst;  // longest stall from start to the end of the settling time
};

// Runs `body` from the event loop with the heartbeat on, then lets the loop run
// `settleMs` more so that deferred layout and painting are included.
Sample InLoop(Heartbeat& beat, int settleMs, const std::function<void()>& body) {
  Sample s;
  QEventLoop loop;
  QTimer::singleShot(20, [&] {
    QElapsedTimer t;
    t.start();
    body();
    s.wallMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    QTimer::singleShot(settleMs, &loop, &QEventLoop::quit);
  });
  beat.Start();
  loop.exec();
  s.worst = beat.Stop();
  return s;
}

struct Row {
  std::string name;
  std::vector<Sample> samples;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int entries = Arg(argc, argv, "--entries", 5000);
  const int baud = Arg(argc, argv, "--baud", 115200);
  const int runs = std::max(1, Arg(argc, argv, "--runs", 3));
  const int settleMs = Arg(argc, argv, "--settle", 300);

  QTemporaryDir dir;
  if (!dir.isValid()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 2;
  }
  const std::string exeDir = dir.path().toStdString() + "/";

  q418::sim::SimulatorOptions options;
  options.generatedEntries = static_cast<std::uint32_t>(entries);
  options.baud = static_cast<std::uint32_t>(baud);
  q418::sim::Simulator sim(options);
  const std::string device = sim.Start();
  // Sorted by content, ascending: the generated entries come by name, and
  // "(GENERATED PROGRAM 10)" sorts before "... 2)", so the sort has work to do.
  std::ofstream(exeDir + w::SettingsFileName)
      << "[Ports]\nCOM1=" << device
      << "\n[Serial]\ncom=1\nspeed=4\n[User]\nfilter=5\nsort=2\nsup=0\n";

  auto prompts = std::make_unique<BenchPrompts>();
  BenchPrompts* seen = prompts.get();
  w::TFileForm form(std::move(prompts), exeDir);
  form.FormCreate();  // the first initialisation reads the listing once
  if (w::ComState != 0 || form.DirList->topLevelItemCount() != entries) {
    std::fprintf(stderr, "initialisation failed: ComState %d, %d rows\n", w::ComState,
                 form.DirList->topLevelItemCount());
    return 2;
  }

  Heartbeat beat;
  std::vector<Row> table{{"Refresh (read+sort+fill)", {}},
                         {"  read (DIR, paced)", {}},
                         {"  sort", {}},
                         {"  fill (clear+rows)", {}},
                         {"Header click (re-sort)", {}},
                         {"Filter box change", {}},
                         {"Select All", {}}};
  q418::link::TComQ418& link = form.Link();
  bool rowsOk = true;
  const auto checkRows = [&] {
    rowsOk = rowsOk && form.DirList->topLevelItemCount() == entries &&
             form.DNbrBox->text() == QString::number(entries);
  };
  for (int r = 0; r < runs; ++r) {
    table[0].samples.push_back(InLoop(beat, settleMs, [&] { form.RefreshCmd->click(); }));
    checkRows();
    table[1].samples.push_back(InLoop(beat, settleMs, [&] { link.ReadListing(5); }));
    table[2].samples.push_back(
        InLoop(beat, settleMs, [&] { link.SortListing(w::SortColumn, w::SortDescending); }));
    table[3].samples.push_back(InLoop(beat, settleMs, [&] {
      form.DirList->clear();
      form.FillListView();
    }));
    checkRows();
    // A click on the sort column turns the direction round: every row rebuilt.
    const int column = w::SortColumn;
    table[4].samples.push_back(
        InLoop(beat, settleMs, [&] { emit form.DirList->header()->sectionClicked(column); }));
    checkRows();
    table[5].samples.push_back(InLoop(beat, settleMs, [&] {
      form.FilterBox->setCurrentIndex((form.FilterBox->currentIndex() + 1) % 6);
    }));
    form.DirList->clearSelection();
    table[6].samples.push_back(InLoop(beat, settleMs, [&] { form.SelectAll->trigger(); }));
    rowsOk = rowsOk && form.DirList->selectedItems().size() == entries;
  }
  if (seen->warnings > 0) rowsOk = false;

  std::printf("%d entries, line %d baud (0: unpaced), %d runs, medians; stall limit %.0f ms\n",
              entries, baud, runs, kStallLimitMs);
  std::printf("%-26s %9s %9s %9s %9s %17s\n", "command", "wall ms", "us/entry", "stall ms",
              "stall ms", "worst stall: GUI");
  std::printf("%-26s %9s %9s %9s %9s %17s\n", "", "(median)", "", "(median)", "(max)",
              "cpu / queued ms");
  bool over = false;
  for (const Row& row : table) {
    std::vector<double> wall, stall;
    const Sample* worst = &row.samples.front();
    for (const Sample& s : row.samples) {
      wall.push_back(s.wallMs);
      stall.push_back(s.worst.stallMs);
      if (s.worst.stallMs > worst->worst.stallMs) worst = &s;
    }
    over = over || worst->worst.stallMs > kStallLimitMs;
    std::printf("%-26s %9.1f %9.2f %9.1f %9.1f %8.1f / %6.1f\n", row.name.c_str(), Median(wall),
                Median(wall) * 1000.0 / entries, Median(stall), worst->worst.stallMs,
                worst->worst.cpuMs, worst->worst.queuedMs);
  }
  std::printf("rows shown as listed: %s; longest stall %s %.0f ms\n", rowsOk ? "yes" : "NO",
              over ? "OVER" : "within", kStallLimitMs);
  form.FormDestroy();
  sim.Stop();
  return over || !rowsOk ? 1 : 0;
}

/*
 * Runs one command on several machines by starting a child process for each and gathering their
 * output in a single event loop. A child talks back over three channels: stdout is kept until it
 * ends, stderr is passed on line by line, and a pipe on descriptor 3 carries progress records. The
 * handlers share the vector of members, the count of running children and a dirty flag that tells
 * the redraw timer the board is out of date. Children are counted before they start, and the loop
 * quits when the count returns to zero; the exit statuses are then merged into one.
 */
#include "cli/AllMachines.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/DeviceText.h"
#include "cli/ProgressRecord.h"
#include "cli/StopSignals.h"

namespace q418::cli {

namespace {

// The descriptor a machine's process writes its progress records to.
constexpr int kReportFd = 3;
// Messages and records only set the dirty flag, so a burst of them costs at most one redraw per
// interval.
constexpr int kRedrawMs = 250;

// One machine's process and what it has said so far.
struct Member {
  archive::Machine machine;
  std::unique_ptr<QProcess> process;
  // The parent's end of the record pipe; -1 when none is open, so that finish closes it once only.
  int reportRead = -1;
  std::unique_ptr<QSocketNotifier> reportNotifier;
  // The report and error texts hold at most an unfinished line between reads, while outText grows
  // until the process ends.
  std::string reportText, errText, outText;
  // Empty until the first record that decodes; the board shows "..." until then.
  std::optional<ProgressFigures> progress;
  std::string lastError;  // its last message, without "q418: "
  bool done = false;
  int code = 0;
};

// Takes the complete lines off the front of text.
std::vector<std::string> TakeLines(std::string& text, bool all) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  text.erase(0, start);
  // An unfinished last line stays in text for the next read to complete, unless all is set because
  // no more will come. From "a\nb\nc" the result is "a" and "b" with "c" left behind; with all
  // set, "c" is returned too and text ends empty.
  if (all && !text.empty()) {
    lines.push_back(text);
    text.clear();
  }
  return lines;
}

// The child puts "q418: " before its own messages; it is cut here because the parent prints "q418:
// NAME: " in front and would otherwise repeat it.
std::string WithoutProgramName(const std::string& line) {
  return line.rfind("q418: ", 0) == 0 ? line.substr(6) : line;
}

int TerminalColumns() {
  winsize w{};
  // Falls back to 80 when stderr is not a terminal or reports a width of 10 or less, so the width
  // Draw derives from this stays positive.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 10) return w.ws_col;
  return 80;
}

// The machines' progress lines at the bottom of the terminal; a message is
// printed above them after the lines are taken away.
class Board {
 public:
  Board(std::vector<Member>& members, std::ostream& err) : members_(members), err_(err) {}

  void Clear() {
    if (drawn_ == 0) return;
    // Moves the cursor up by the number of lines drawn, then erases to the end of the screen. This
    // works only while the cursor stands just below the board, so anything else printed to the
    // terminal must call Clear first.
    err_ << "\033[" << drawn_ << "A\r\033[J";
    drawn_ = 0;
  }
  void Draw() {
    Clear();
    const auto width = static_cast<std::size_t>(TerminalColumns() - 1);
    for (const Member& m : members_) {
      std::string line = Printable(m.machine.name) + ": ";
      if (m.done) line += m.code == 0 ? "done" : "ended (" + std::to_string(m.code) + ")";
      else if (m.progress) line += ProgressText(*m.progress);
      else line += "...";
      // A line that wrapped would take two rows but count as one in drawn_, and Clear would then
      // move up too little.
      if (line.size() > width) line.resize(width);
      err_ << line << '\n';
      ++drawn_;
    }
    err_.flush();
  }

 private:
  std::vector<Member>& members_;
  std::ostream& err_;
  int drawn_ = 0;
};

// Without "--all" the child handles a single machine instead of fanning out again. The number
// given as --report-fd must be the descriptor that the child process modifier sets up.
std::vector<std::string> MemberArgs(const AllMachinesRun& run, const archive::Machine& m) {
  std::vector<std::string> args;
  for (const auto& a : run.args)
    if (a != "--all") args.push_back(a);
  args.push_back("--machine=" + m.name);
  args.push_back("--settings=" + run.settingsPath);
  args.push_back("--report-fd=" + std::to_string(kReportFd));
  return args;
}

// info's four lines -> "version \t N files \t F kb free"; empty when they
// are not all there.
std::string InfoFields(const std::string& out) {
  std::string version, free, files;
  std::string text = out;
  for (const auto& line : TakeLines(text, true)) {
    if (line.rfind("Version: ", 0) == 0) version = line.substr(9);
    if (line.rfind("Memory free: ", 0) == 0) free = line.substr(13);
    if (line.rfind("Files: ", 0) == 0) files = line.substr(7);
  }
  // Info prints "Files: " last, so a missing count means the output was cut short. With "Memory
  // free: 120 kb" and "Files: 14" the result ends in "14 files", a tab and "120 kb free".
  if (files.empty()) return {};
  return version + "\t" + files + " files\t" + free + " free";
}

}  // namespace

int AllMachinesExitCode(const std::vector<int>& codes, Command command) {
  bool differs = false;
  for (const int code : codes) {
    if (code == 0) continue;
    // Differences are remembered rather than returned, so that a real failure further on wins: for
    // a compare, 1, 0, 4 gives 4, and 1, 0 gives 1. For other commands the same status is returned
    // like any failure.
    if (command == Command::Compare && code == kExitDiffers) {
      differs = true;
      continue;
    }
    return code;
  }
  return differs ? kExitDiffers : 0;
}

int RunOnAllMachines(const AllMachinesRun& run, const Options& options, std::ostream& out,
                     std::ostream& err) {
  if (options.command == Command::Backup) {
    // The error code keeps a folder that cannot be made from throwing here; the run goes on to
    // start the machines.
    std::error_code ec;
    std::filesystem::create_directories(options.folder, ec);  // each machine writes its own below
  }
  // Sized once and never resized: the board and the handlers below refer to its elements.
  std::vector<Member> members(run.machines.size());
  Board board(members, err);
  QEventLoop loop;
  std::size_t running = 0;
  bool dirty = false;

  const auto say = [&](const std::string& line) {
    // A message printed under the board would be erased by the next Clear; the dirty flag brings
    // the board back at the next timer tick.
    if (run.terminal) board.Clear();
    err << line << '\n';
    err.flush();
    dirty = true;
  };
  const auto readErr = [&](Member& m, bool all) {
    m.errText += m.process->readAllStandardError().toStdString();
    for (const auto& line : TakeLines(m.errText, all)) {
      m.lastError = WithoutProgramName(line);
      say("q418: " + Printable(m.machine.name) + ": " + m.lastError);
    }
  };
  const auto readReport = [&](Member& m) {
    char buf[4096];
    const ssize_t n = ::read(m.reportRead, buf, sizeof buf);
    if (n <= 0) {
      // The pipe is non-blocking, so an empty one is no error and the notifier stays on. End of
      // file or another error switches it off, since a descriptor at its end stays readable and
      // would wake the loop without pause.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      m.reportNotifier->setEnabled(false);
      return;
    }
    m.reportText.append(buf, static_cast<std::size_t>(n));
    for (const auto& line : TakeLines(m.reportText, false)) {
      // A line that does not decode leaves the previous figures standing.
      if (auto figures = DecodeProgress(line)) m.progress = figures;
    }
    dirty = true;
  };
  const auto finish = [&](Member& m, int code) {
    // Keeps running from being decremented twice for one machine.
    if (m.done) return;
    // Collects what is still buffered, including a last line without a line break, so that
    // lastError is final before the summary reads it.
    readErr(m, true);
    m.outText += m.process->readAllStandardOutput().toStdString();
    m.done = true;
    m.code = code;
    m.reportNotifier.reset();  // before its descriptor is closed
    if (m.reportRead >= 0) ::close(m.reportRead);
    m.reportRead = -1;
    // Info's output stays in outText, because its table is printed at the end in the order of the
    // settings file, not in the order of finishing.
    if (options.command != Command::Info) {
      if (run.terminal) board.Clear();
      for (const auto& line : TakeLines(m.outText, true)) out << m.machine.name << ": " << line << '\n';
      out.flush();
    }
    dirty = true;
    if (--running == 0) loop.quit();
  };

  // Before the first start, so that a signal at any moment reaches every
  // machine that runs.
  StopSignals stopSignals;
  stopSignals.onStop = [&](int signal) {
    for (Member& m : members) {
      // A process id of 0 means not running, and kill with 0 would signal this program's own
      // process group.
      if (m.done || !m.process || m.process->processId() <= 0) continue;
      ::kill(static_cast<pid_t>(m.process->processId()), signal);
    }
  };

  for (std::size_t i = 0; i < run.machines.size(); ++i) {
    Member& m = members[i];
    m.machine = run.machines[i];
    m.process = std::make_unique<QProcess>();
    int pipeFds[2];
    // Close-on-exec keeps machines started later from inheriting this pipe; a stray write end
    // there would hold back its end of file. Non-blocking reads cannot stall the loop.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      m.done = true;
      m.code = kExitOther;
      m.lastError = std::string("cannot make a pipe: ") + std::strerror(errno);
      say("q418: " + Printable(m.machine.name) + ": " + m.lastError);
      continue;
    }
    m.reportRead = pipeFds[0];
    const int write = pipeFds[1];
    m.process->setChildProcessModifier([write] {
      // The record pipe as descriptor 3, kept across exec; and the machine's
      // process ends with this one should it die without passing a signal.
      if (write == kReportFd) {
        ::fcntl(kReportFd, F_SETFD, 0);
      } else {
        ::dup2(write, kReportFd);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A process group of its own: a Ctrl-C on the terminal reaches the
      // machine once, passed on by this process, not also straight from the
      // terminal (which would count as a second signal, ending it at once).
      ::setpgid(0, 0);
    });
    QStringList args;
    for (const auto& a : MemberArgs(run, m.machine)) args << QString::fromStdString(a);
    // The index is copied because the handlers run after this pass of the loop is over.
    QObject::connect(m.process.get(), &QProcess::readyReadStandardError, [&, i] { readErr(members[i], false); });
    QObject::connect(m.process.get(), &QProcess::readyReadStandardOutput, [&, i] {
      members[i].outText += members[i].process->readAllStandardOutput().toStdString();
    });
    QObject::connect(m.process.get(), &QProcess::finished, [&, i](int code, QProcess::ExitStatus status) {
      // After a crash the exit code carries no meaning, so kExitOther stands in for it.
      finish(members[i], status == QProcess::NormalExit ? code : kExitOther);
    });
    QObject::connect(m.process.get(), &QProcess::errorOccurred, [&, i](QProcess::ProcessError e) {
      // Only a failed start comes without a finished signal; other errors are left to that
      // handler, or the machine would be ended too early.
      if (e != QProcess::FailedToStart) return;
      members[i].lastError = "cannot start " + run.program;
      say("q418: " + Printable(members[i].machine.name) + ": " + members[i].lastError);
      finish(members[i], kExitOther);
    });
    m.reportNotifier = std::make_unique<QSocketNotifier>(m.reportRead, QSocketNotifier::Read);
    QObject::connect(m.reportNotifier.get(), &QSocketNotifier::activated, [&, i] { readReport(members[i]); });
    // Counted before start, because a failure reported from within start would call finish and
    // take the unsigned count below zero.
    ++running;
    m.process->start(QString::fromStdString(run.program), args, QIODevice::ReadOnly);
    ::close(write);
  }

  QTimer redraw;
  if (run.terminal) {
    QObject::connect(&redraw, &QTimer::timeout, [&] {
      if (!dirty) return;
      dirty = false;
      board.Draw();
    });
    redraw.start(kRedrawMs);
    board.Draw();
  }
  // When no machine could be started or all have ended already, nothing would be left to quit the
  // loop.
  if (running > 0) loop.exec();
  if (run.terminal) board.Draw();

  std::vector<int> codes;
  std::string failed;
  for (const Member& m : members) {
    codes.push_back(m.code);
    if (options.command == Command::Info) {
      const std::string fields = m.code == 0 ? InfoFields(m.outText) : std::string();
      out << m.machine.name << '\t' << m.machine.port << '\t'
          << (fields.empty() ? "error: " + (m.lastError.empty() ? "exit " + std::to_string(m.code)
                                                                 : m.lastError)
                             : fields)
          << '\n';
    }
    const bool failure = m.code != 0 && !(options.command == Command::Compare && m.code == kExitDiffers);
    if (failure) failed += (failed.empty() ? "" : ", ") + Printable(m.machine.name) + " (" + std::to_string(m.code) + ")";
  }
  out.flush();
  // A caught signal outranks the machines' own statuses and replaces the list of failures: SIGINT,
  // which is 2, gives 130.
  if (const int signal = stopSignals.Caught()) {
    err << "q418: stopped by SIG" << ::sigabbrev_np(signal) << '\n';
    return 128 + signal;
  }
  if (!failed.empty()) err << "q418: failed: " << failed << '\n';
  return AllMachinesExitCode(codes, options.command);
}

}  // namespace q418::cli

// Takes the documentation pictures of the main window, of the "Protocol
// Status" window and of the compare view, on a real X display
// (scripts/screenshots-window.sh runs it under a virtual X server):
//   window_screenshots <output folder> [<suffix>]
// The window runs against an in-process simulated Q418 with its sample files;
// the second picture is taken during a second backup into a folder (the
// job's progress, with the first one's sizes as its estimate), the third while a file is being sent; the compare view shows a
// backup of the samples after the Q418 changed one program, lost one and
// gained one, with the changed program's diff. With a suffix (such as
// "-144dpi") the send picture is left out and the others are named
// window-main<suffix>.png, window-backup-progress<suffix>.png and
// window-compare<suffix>.png. Either way the run fails when a text of a list
// or a job text does not fit.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <fstream>
#include <memory>

#include "archive/ArchiveJobs.h"
#include "sim/Simulator.h"
#include "window/CompareWindow.h"
#include "window/DiffPane.h"
#include "window/FileManager.h"
#include "window/FontScale.h"
#include "window/ProtocolStatus.h"
#include "window/Settings.h"

namespace w = q418::window;

namespace {

// Answers the one file dialog of the send; nothing else is expected.
class ShotPrompts : public w::Prompts {
 public:
  QStringList files;
  QString folder;
  QString ChooseFolder(QWidget*, const QString&, const QString&) override { return folder; }
  void Information(QWidget*, const QString& t) override {
    std::fprintf(stderr, "info: %s\n", qPrintable(t));
  }
  void Warning(QWidget*, const QString& t) override {
    std::fprintf(stderr, "warning: %s\n", qPrintable(t));
  }
  int Confirm(QWidget*, const QString&, bool) override { return w::mrNo; }
  void Error(QWidget*, const QString& t) override {
    std::fprintf(stderr, "error: %s\n", qPrintable(t));
  }
  QStringList OpenFiles(QWidget*, w::FileDialogState&) override { return files; }
  bool SaveFile(QWidget*, w::FileDialogState&) override { return false; }
};

// The main window and the progress window over it, in one picture.
bool SaveBoth(const QWidget& form, const QWidget& status, const QString& path) {
  const QRect both = form.frameGeometry().united(status.frameGeometry()).adjusted(-4, -4, 4, 4);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, both.x(), both.y(),
                                                                    both.width(), both.height());
  const bool ok = shot.save(path);
  std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

// Every label of the window shows its text whole.
bool LabelsFit(const QWidget& window) {
  bool fits = true;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    if (label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width()) {
      std::fprintf(stderr, "label cut: %s\n", qPrintable(label->text()));
      fits = false;
    }
  }
  return fits;
}

// The screen area of a top-level window, frame included, with a margin.
bool Save(const QWidget& window, const QString& path) {
  const QRect area = window.frameGeometry().adjusted(-4, -4, 4, 4);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(),
                                                                    area.width(), area.height());
  const bool ok = shot.save(path);
  std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

// Every row's "Content" text is drawn whole, without an ellipsis.
bool ContentFits(const QTreeWidget& list) {
  const int margin =
      (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1) * 2;
  const QFontMetrics metrics(list.font());
  bool fits = true;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QString text = list.topLevelItem(i)->text(2);
    if (metrics.horizontalAdvance(text) + margin > list.columnWidth(2)) {
      std::fprintf(stderr, "content cut: %s\n", qPrintable(text));
      fits = false;
    }
  }
  return fits;
}

// Every cell of the compare view is drawn whole (its mark included).
bool CompareFits(const QTreeWidget& list) {
  const int margin =
      (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1) * 2;
  const QFontMetrics metrics(list.font());
  bool fits = true;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list.topLevelItem(i);
    for (int c = 0; c < list.columnCount(); ++c) {
      const int icon = item->icon(c).isNull() ? 0 : list.iconSize().width() + margin;
      if (metrics.horizontalAdvance(item->text(c)) + margin + icon > list.columnWidth(c)) {
        std::fprintf(stderr, "compare view cut: %s\n", qPrintable(item->text(c)));
        fits = false;
      }
    }
  }
  return fits;
}

void Settle(int ms) {
  QTimer done;
  done.setSingleShot(true);
  done.start(ms);
  while (done.isActive()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A backup of the sample files, then the Q418 changes: an edited program,
// one gone, one new. The compare view shows them with the edited one's diff.
bool CompareShot(w::TFileForm& form, q418::sim::Simulator& sim, const QString& tmp,
                 const QString& out, const QString& suffix) {
  const QString folder = tmp + "/backup";
  const q418::archive::JobContext context{form.Link(), "COM1", {}, nullptr, nullptr};
  if (!q418::archive::Backup(context, folder.toStdString()).failed.empty()) return false;
  const std::string bracket = *sim.ReadFile("BRACKET.Q4I");
  sim.PutFile("BRACKET.Q4I",
              Replaced(Replaced(bracket, "G1 Z-4 F250", "G1 Z-3.5 F200"), "X80", "X82"));
  sim.RemoveFile("FLANGE.Q4I");
  sim.PutFile("PROG3.Q4I", "%\n(SLOT 12MM FINISH)\nG90 G54\nM30\n%\n");

  QPointer<w::TCompareWindow> window = w::ShowCompareWindow(form, folder);
  if (!window) return false;
  window->HideSameBox->setChecked(false);
  for (int i = 0; i < window->RowList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = window->RowList->topLevelItem(i);
    if (item->text(0) == "BRACKET") window->RowList->setCurrentItem(item);
  }
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    window->move(screen->availableGeometry().center() - window->rect().center());
  window->raise();
  window->activateWindow();
  Settle(500);
  std::fprintf(stderr, "compare: %s\n", qPrintable(window->SummaryText->text()));
  const bool diffShown = window->DiffPane->toPlainText().contains("+X82");
  if (!diffShown) std::fprintf(stderr, "no diff shown\n");
  const bool fits = CompareFits(*window->RowList);
  const bool ok = Save(*window, out + "/window-compare" + suffix + ".png");
  window->close();
  return ok && diffShown && fits;
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Q418 File Manager");
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_screenshots <output folder> [<suffix>]\n");
    return 2;
  }
  const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  const QString out = QDir(argv[1]).absolutePath();
  QTemporaryDir tmp;

  q418::sim::SimulatorOptions options;
  options.baud = 19200;  // slow enough to catch the progress window mid-way
  q418::sim::Simulator sim(options);
  sim.LoadSampleFiles();
  const std::string device = sim.Start();
  std::ofstream(tmp.path().toStdString() + "/Q418File.ini")
      << "[Ports]\nCOM1=" << device << "\n[Serial]\ncom=1\nspeed=1\n";

  const QString sendPath = tmp.path() + "/DEMO_PART.Q4I";
  {
    std::ofstream f(sendPath.toStdString());
    f << "(DEMO PART)\n";
    for (int i = 0; i < 1200; ++i)
      f << "N" << i * 10 << " G1 X" << i % 97 << ".5 Y" << i % 53 << " F800\n";
  }

  auto prompts = std::make_unique<ShotPrompts>();
  prompts->files = {sendPath};
  prompts->folder = tmp.path() + "/backup";
  w::TFileForm form(std::move(prompts), tmp.path().toStdString() + "/");
  form.FormCreate();
  Settle(500);
  if (w::ComState != 0) {
    std::fprintf(stderr, "initialisation failed (state %d)\n", w::ComState);
    return 1;
  }
  if (!ContentFits(*form.DirList)) return 1;
  std::fprintf(stderr, "screen %.0f dpi, device pixel ratio %.2f, list scale %.2f\n",
               form.logicalDpiY() * 1.0, form.devicePixelRatioF(), form.Scale().listX);
  bool ok = Save(form, out + "/window-main" + suffix + ".png");

  // A first backup gives the second its size estimates (a listing has no
  // sizes), so the picture shows a job total and a time left.
  form.BackupItem->trigger();
  auto* status = form.findChild<w::TProtocolStatus*>();
  bool backupShot = false;
  QTimer backupProbe;
  QObject::connect(&backupProbe, &QTimer::timeout, [&] {
    if (backupShot || !status || !status->JobRunning() || !status->isVisible()) return;
    // Mid-way through a later file, once its transfer shows its first bytes.
    if (status->ValueText("Job file:").section(' ', 0, 0).toInt() < 3) return;
    if (status->ValueText("File name:") != status->ValueText("Job file name:")) return;
    if (status->ValueText("Bytes transferred:") == "0") return;
    backupShot = true;
    ok = LabelsFit(*status) && ok;
    ok = SaveBoth(form, *status, out + "/window-backup-progress" + suffix + ".png") && ok;
  });
  backupProbe.start(20);
  form.BackupItem->trigger();
  backupProbe.stop();
  if (!suffix.isEmpty()) {
    options.baud = 0;  // the compare needs no slow line
    sim.SetOptions(options);
    ok = CompareShot(form, sim, tmp.path(), out, suffix) && ok;
    form.FormDestroy();
    return ok && backupShot ? 0 : 1;
  }

  bool progressShot = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (progressShot || !status || !status->isVisible() || status->ProgressPercent() < 40) return;
    progressShot = true;
    // The status window lies over the main window: take both.
    ok = SaveBoth(form, *status, out + "/window-protocol-status.png") && ok;
  });
  probe.start(50);
  form.SendCmdClick();
  probe.stop();
  options.baud = 0;
  sim.SetOptions(options);
  ok = CompareShot(form, sim, tmp.path(), out, suffix) && ok;
  form.FormDestroy();
  return ok && progressShot && backupShot ? 0 : 1;
}

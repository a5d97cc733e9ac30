// Saves a picture of each dialog as it first appears: dialog-settings.png,
// dialog-stat.png and dialog-about.png in the folder given as the argument.
// Run by scripts/screenshots-dialogs.sh under a virtual X server.
//
//   dialogs_screenshots <out-folder> <Q418File executable>
#include <QApplication>
#include <QDialog>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/PtyPair.h"
#include "dialogs/About.h"
#include "dialogs/Settings.h"
#include "dialogs/Stat.h"
#include "link/ComQ418.h"
#include "window/Settings.h"

namespace {

bool Save(QDialog& d, const QString& path) {
  d.show();
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  const bool ok = d.grab().save(path);
  d.hide();
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toUtf8().constData());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <out-folder> <Q418File executable>\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  using namespace q418;

  // A program folder whose port map has two present ports.
  QTemporaryDir dir;
  q418::test::PtyPair com1, com4;
  {
    std::ofstream ini(dir.filePath("Q418File.ini").toStdString());
    ini << "[Serial]\ncom=4\nspeed=4\n[Ports]\n";
    for (int n = 1; n <= 255; ++n) {
      std::string device = dir.filePath(QString("absent%1").arg(n)).toStdString();
      if (n == 1) device = com1.SlaveName();
      if (n == 4) device = com4.SlaveName();
      ini << "COM" << n << "=" << device << "\n";
    }
  }
  window::LoadSettings(dir.path().toStdString() + "/");

  link::TComQ418 link(nullptr, &app);
  link.SentFiles = 12;
  link.SentErrors = 3;
  link.ReceivedFiles = 7;
  link.ReceivedErrors = 0;

  dialogs::TSettingsFrm settings(nullptr, [](const QString&) {});
  dialogs::TStatForm stat(nullptr, [&link] { return &link; });
  dialogs::TAboutForm about(nullptr, argv[2]);

  bool ok = Save(settings, out + "/dialog-settings.png");
  ok = Save(stat, out + "/dialog-stat.png") && ok;
  ok = Save(about, out + "/dialog-about.png") && ok;
  return ok ? 0 : 1;
}

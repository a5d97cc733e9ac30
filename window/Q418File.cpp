// Program entry: the main window, then the three dialogs, then the event loop.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "dialogs/About.h"
#include "platform/version/FileVersion.h"
#include "dialogs/Settings.h"
#include "dialogs/Stat.h"
#include "link/ComQ418.h"
#include "window/CompareWindow.h"
#include "window/FileManager.h"

int main(int argc, char** argv) {
  // Answered before the GUI starts, so that they work without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Q418File %s\n", q418::version::GetVersionText().c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: Q418File [--version] [--help] [Qt options]\n"
          "The Q418 file manager window. Settings: Q418File.ini beside the executable\n"
          "when there is one, else $XDG_CONFIG_HOME/q418/Q418File.ini (~/.config/q418/).\n");
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Q418 File Manager");

  q418::window::TFileForm form;
  form.FormCreate();  // shows the window and runs the first initialisation

  q418::dialogs::TAboutForm about(&form);
  q418::dialogs::TSettingsFrm settings(&form,
                                       [&form](const QString& text) { form.ShowStatus(text); });
  q418::dialogs::TStatForm stat(&form, [&form] { return &form.Link(); });
  form.AboutDialog = [&about] { about.exec(); };
  form.SettingsDialog = [&settings] { return settings.exec(); };
  form.StatDialog = [&stat] { stat.exec(); };
  form.CompareWithFolder = [&form](const QString& folder) {
    q418::window::ShowCompareWindow(form, folder);
  };

  // The window may have been closed during the first initialisation.
  const int rc = form.isVisible() ? QApplication::exec() : 0;
  // The link and the settings file go before the dialogs and the application.
  form.FormDestroy();
  return rc;
}

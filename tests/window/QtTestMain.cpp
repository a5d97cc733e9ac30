// GoogleTest entry with the widget application the window code needs. The
// tests draw off screen unless told otherwise (test discovery runs the binary
// without the tests' environment).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Q418 File Manager");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

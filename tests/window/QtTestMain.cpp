// GoogleTest entry with the widget application the window code needs.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Q418 File Manager");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

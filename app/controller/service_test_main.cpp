// The service tests run on a Qt event loop, with the engine of libvorne.so inside the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  QCoreApplication::processEvents();
  // The engine's threads keep running: the process ends without destroying the statics they use.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(rc);
}

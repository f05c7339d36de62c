// A later process of the App as the link tests start it: hands its arguments to the socket's
// server and exits 0, or exits 1 when nobody serves it.
#include <QCoreApplication>
#include <string>
#include <vector>

#include "app/controller/app_links.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  return veyra::app::controller::LinkChannel::forwardToRunning(argv[1], args) ? 0 : 1;
}

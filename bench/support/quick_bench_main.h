// The main of a Qt Quick benchmark: offscreen unless a platform is named, the App's QML
// environment prepared before and after the application exists, then the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include "app/screens/tests/screens_plugins.h"

namespace veyra::bench {

inline int RunQuickBenchmarks(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  app::screens::PrepareQmlEnvironment();
  QGuiApplication application(argc, argv);
  app::screens::PrepareQmlEnvironment();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace veyra::bench

// Hostile bytes as one controller connection, through the head reader, the parser and the
// route table to a fake engine. Input: chunks of [length u16 BE][bytes]. Routes that wait on
// the clock or the network, or change the process (restart, upgrades, configuration writes,
// delay tests, health checks, the streams), are left out: an input naming one is skipped.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string_view>

#include "engine/hub/route/route.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/controller_fake_engine.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    fuzzing::InstallFakeEngine();
    hub::route::Config c;
    c.Secret = "s";
    c.DohServer = "/dns-query";
    c.IsDebug = true;
    hub::route::ReCreateServer(c);  // no address: the settings only
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (std::string_view slow : {"/restart", "/upgrade", "/configs", "/traffic", "/memory", "/logs",
                                "/delay", "/healthcheck", "/connections", "/providers/", "/gc"})
    if (all.find(slow) != std::string_view::npos) return 0;
  auto& io = fuzzing::FuzzIo();
  boost::asio::co_spawn(
      io,
      hub::route::ServeConn(
          std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size)), data[0] & 1),
      boost::asio::detached);
  io.restart();
  io.run();
  return 0;
}

#include "engine/transport/snell/pool.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/snell/test_chunk_stream.h"

namespace veyra::transport::snell {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using runtime::RunSync;

Task<Result<std::unique_ptr<Snell>>> Make(std::shared_ptr<ChunkLog> log) {
  co_return std::make_unique<Snell>(std::make_unique<ChunkStream>(std::move(log)));
}

// A pool over scripted connections, each with its own log, on a clock moved by hand.
struct SnellPoolTest : ::testing::Test {
  std::vector<std::shared_ptr<ChunkLog>> dialed;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<Pool> pool = NewPool(
      [this](context::Context) {
        dialed.push_back(std::make_shared<ChunkLog>());
        return Make(dialed.back());
      },
      [this] { return now; });

  std::unique_ptr<PoolConn> Get() {
    auto c = RunSync(pool->Get());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // The server's answer to one request: the reply byte, data, its end marker.
  static void Answer(ChunkLog& log, std::string_view data) {
    log.chunks.push_back(Bytes({0}));
    log.chunks.push_back(Bytes(data));
    log.chunks.push_back({});
  }
  // Reads up to end of stream.
  static std::string ReadAll(PoolConn& c) {
    std::string out;
    std::byte buf[64];
    for (;;) {
      auto r = RunSync(c.Read(buf));
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
        return out;
      }
      out.append(reinterpret_cast<char*>(buf), *r);
    }
  }
};

TEST_F(SnellPoolTest, ReusedUpTo15000MsThenClosed) {
  auto c = Get();
  Answer(*dialed[0], "one");
  EXPECT_EQ(ReadAll(*c), "one");
  EXPECT_EQ(ReadAll(*c), "");  // the end stays the end
  c->Close();
  now += 15000ms;
  c = Get();  // exactly 15000 ms idle: reused
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0]->writes, std::vector<std::string>{""});  // our end marker, once
  EXPECT_FALSE(c->Conn().Reply());
  Answer(*dialed[0], "two");
  EXPECT_EQ(ReadAll(*c), "two");
  c.reset();  // destroying a lent connection hands it back too
  now += 15001ms;
  c = Get();
  EXPECT_EQ(dialed.size(), 2u);
  EXPECT_TRUE(dialed[0]->closed);
  EXPECT_FALSE(dialed[1]->closed);
}

TEST_F(SnellPoolTest, EleventhPutCloses) {
  std::vector<std::unique_ptr<PoolConn>> lent;
  for (int i = 0; i < 11; ++i) lent.push_back(Get());
  for (int i = 0; i < 11; ++i) {
    Answer(*dialed[i], "x");
    ReadAll(*lent[i]);
    lent[i]->Close();
  }
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(dialed[i]->closed) << i;
  EXPECT_TRUE(dialed[10]->closed);
  auto c = Get();  // the earliest returned first
  EXPECT_EQ(dialed.size(), 11u);
  Answer(*dialed[0], "again");
  EXPECT_EQ(ReadAll(*c), "again");
}

TEST_F(SnellPoolTest, RequestNotEndedBothWaysIsClosed) {
  // Closed before the server's marker: its remaining bytes must not reach the next request.
  auto c = Get();
  Answer(*dialed[0], "one");
  std::byte buf[8];
  ASSERT_TRUE(RunSync(c->Read(buf)));
  c->Close();
  EXPECT_TRUE(dialed[0]->closed);
  EXPECT_TRUE(dialed[0]->writes.empty());
  // Closed before any reply at all.
  c = Get();
  c->Close();
  EXPECT_TRUE(dialed[1]->closed);
  c = Get();
  EXPECT_EQ(dialed.size(), 3u);
}

TEST_F(SnellPoolTest, CloseWriteSendsTheOnlyMarker) {
  auto c = Get();
  ASSERT_TRUE(RunSync(c->Write(Bytes("req"))));
  ASSERT_TRUE(c->CloseWrite());
  ASSERT_TRUE(c->CloseWrite());
  EXPECT_FALSE(RunSync(c->Write(Bytes("late"))));
  Answer(*dialed[0], "resp");
  EXPECT_EQ(ReadAll(*c), "resp");
  c->Close();
  c = Get();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0]->writes, (std::vector<std::string>{Hex(Bytes("req")), ""}));
}

TEST_F(SnellPoolTest, LeftoverMarkerAndEmptyAnswer) {
  auto c = Get();
  // A marker where the reply belongs is the previous answer's: skipped.
  dialed[0]->chunks = {{}, Bytes({0}), Bytes("data"), {}};
  EXPECT_EQ(ReadAll(*c), "data");
  c->Close();
  // An answer with no data ends at once (its marker is not taken for a leftover).
  c = Get();
  dialed[0]->chunks = {Bytes({0}), {}};
  EXPECT_EQ(ReadAll(*c), "");
  // Two markers in front of the reply: the second is an error, and the connection is closed.
  c->Close();
  c = Get();
  dialed[0]->chunks = {{}, {}, Bytes({0})};
  std::byte buf[8];
  EXPECT_EQ(RunSync(c->Read(buf)).error().Message(), "zero chunk");
  c->Close();
  EXPECT_TRUE(dialed[0]->closed);
}

TEST_F(SnellPoolTest, FailedEndMarkerClosesAtTheNextGet) {
  auto c = Get();
  Answer(*dialed[0], "x");
  ReadAll(*c);
  dialed[0]->failWrites = true;
  c->Close();
  c = Get();
  EXPECT_TRUE(dialed[0]->closed);
  EXPECT_EQ(dialed.size(), 2u);
}

TEST_F(SnellPoolTest, FactoryErrorAndPoolGone) {
  auto failing = NewPool([](context::Context) -> Task<Result<std::unique_ptr<Snell>>> {
    co_return Unexpected(Error::New("dial failed"));
  });
  EXPECT_EQ(RunSync(failing->Get()).error().Message(), "dial failed");
  // A connection outliving its pool is closed when it is.
  auto c = Get();
  Answer(*dialed[0], "x");
  ReadAll(*c);
  pool.reset();
  c->Close();
  EXPECT_TRUE(dialed[0]->closed);
}

}  // namespace
}  // namespace veyra::transport::snell

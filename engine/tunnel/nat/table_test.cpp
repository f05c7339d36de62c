/*
 * Tests the flow table and the write-back proxy, with threads racing on the two promises that
 * depend on concurrency: one maker call per new key, and one target per reply. The side table of
 * local connections is checked on a single thread.
 */
#include "engine/tunnel/nat/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "engine/common/runtime/sync.h"

namespace veyra::tunnel::nat {
namespace {

// Does nothing; the table only stores senders, so the tests need no more than distinct objects.
class FakeSender : public constant::PacketSender {
 public:
  void Close() override {}
  constant::Task<void> Process(constant::PacketConn&,
                               std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  constant::Task<Result<void>> ResolveUDP(constant::Metadata&) override {
    co_return Result<void>();
  }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(Table, GetOrCreateRunsTheMakerOnceUnderConcurrency) {
  auto t = New();
  std::atomic<int> made = 0, fresh = 0;
  std::vector<constant::PacketSenderPtr> got(16);
  // Holds the 16 threads until all have arrived, so that their calls overlap as much as possible.
  std::barrier start(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto [s, existed] = t->GetOrCreate("127.0.0.1:5353", [&] {
        ++made;
        return std::make_shared<FakeSender>();
      });
      if (!existed) ++fresh;
      // Each thread writes its own slot of a vector sized beforehand, so this needs no lock; join
      // makes the writes visible to the checks.
      got[i] = s;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(fresh.load(), 1);
  for (auto& s : got) EXPECT_EQ(s, got[0]);

  // After Delete the key makes a new entry.
  t->Delete("127.0.0.1:5353");
  t->Delete("127.0.0.1:5353");  // nothing left: nothing happens
  auto [s2, existed] =
      t->GetOrCreate("127.0.0.1:5353", [] { return std::make_shared<FakeSender>(); });
  EXPECT_FALSE(existed);
  // The old sender is still held in got, so its address cannot be reused and different pointers
  // prove a new object.
  EXPECT_NE(s2, got[0]);
}

TEST(Table, LocalConnSideTable) {
  auto t = New();
  int visits = 0;
  // The comma operator counts the visit and then returns true to go on. Without an entry the
  // visitor is not called.
  t->RangeForLocalConn("nobody", [&](const std::string&, const auto&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  // Fails for want of an entry. A null connection will do throughout this test, as the table never
  // looks inside it.
  EXPECT_FALSE(t->AddForLocalConn("nobody", "1.1.1.1:53", nullptr));

  t->GetOrCreate("k", [] { return std::make_shared<FakeSender>(); });
  EXPECT_TRUE(t->AddForLocalConn("k", "1.1.1.1:53", nullptr));
  // The same pair again is refused, while another remote address under "k" is accepted.
  EXPECT_FALSE(t->AddForLocalConn("k", "1.1.1.1:53", nullptr));
  EXPECT_TRUE(t->AddForLocalConn("k", "8.8.8.8:53", nullptr));
  // Two connections are stored, but returning false ends the walk after the first, so visits goes
  // from 0 to 1.
  t->RangeForLocalConn("k", [&](const std::string&, const auto&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);  // the visitor stopped the walk
  auto [l1, loaded1] = t->GetOrCreateLockForLocalConn("k", "x");
  auto [l2, loaded2] = t->GetOrCreateLockForLocalConn("k", "x");
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(l1, l2);
}

// Records each reply whole; a reply split across targets would show up in two of them.
class Recorder : public constant::WriteBacker {
 public:
  constant::Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                                const constant::Addr&) override {
    count += 1;
    co_return b.size();
  }
  std::atomic<int> count = 0;
};

TEST(WriteBackProxy, EachReplyGoesToOneTarget) {
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  auto p = NewWriteBackProxy(a);
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    // Alternates the target, b for even i and a for odd, for as long as the writes run.
    for (int i = 0; !stop; ++i) p->UpdateWriteBack(i % 2 ? a : b);
  });
  const std::byte data[4] = {};
  for (int i = 0; i < 2000; ++i) {
    // Each write runs to its end before the next starts, so only the swapper competes with it. The
    // recorder ignores the source address, so a null one will do.
    auto n = runtime::RunSync(p->WriteBack(data, nullptr));
    ASSERT_TRUE(n);
  }
  stop = true;
  swapper.join();
  // The split between the two recorders depends on timing, but a lost or doubled reply would
  // change the sum.
  EXPECT_EQ(a->count + b->count, 2000);
}

}  // namespace
}  // namespace veyra::tunnel::nat

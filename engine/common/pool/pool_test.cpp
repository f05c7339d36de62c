/*
 * Checks how blocks and buffers are recycled, largely by comparing raw pointers and capacities
 * across a round trip. Each allocator test has its own Allocator, so no block carries over between
 * them, while the buffer recycling test goes through the process-wide idle list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/common/pool/allocator.h"
#include "engine/common/pool/buffer.h"

namespace veyra::pool {
namespace {

TEST(Allocator, GetSizesAndClasses) {
  Allocator a;
  // Zero gets no capacity rather than the smallest class, 65 is the first size to need the second
  // class, and 65537 is the first to get an exact block.
  struct Case {
    std::int64_t size;
    std::size_t cap;
  } cases[] = {{0, 0},         {1, 64},        {64, 64},       {65, 128},
               {16384, 16384}, {20480, 32768}, {65536, 65536}, {65537, 65537}};
  for (auto c : cases) {
    Bytes b = a.Get(c.size);
    EXPECT_EQ(b.size(), static_cast<std::size_t>(c.size)) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
  }
  EXPECT_THROW(a.Get(-1), std::out_of_range);
}

TEST(Allocator, PutJudgesCapacity) {
  Allocator a;
  struct Case {
    // Only `cap` decides: 100 fails as it lies between the ignored sizes and is no power of two,
    // while length 10 in 128 passes.
    std::size_t len, cap;
    bool fails;
  } cases[] = {
      {65536, 65536, false}, {100, 100, true},   {32, 32, false},
      {0, 0, false},         {0, 131072, false}, {10, 128, false},
  };
  for (auto c : cases) {
    Bytes b(c.len, c.cap);
    Error err = a.Put(std::move(b));
    EXPECT_EQ(!err.IsNil(), c.fails) << c.cap;
    if (c.fails) {
      EXPECT_EQ(err.Message(), "allocator Put() incorrect buffer size");
    }
    EXPECT_EQ(b.capacity(), 0u);  // given up either way
  }
  // A large block from Get is dropped without complaint.
  EXPECT_TRUE(a.Put(a.Get(70000)).IsNil());
}

TEST(Allocator, RecyclesWholeBlockWithOldBytes) {
  Allocator a;
  // This block came from no allocator, yet Put adopts it because its capacity matches a class.
  Bytes b(10, 128);  // length does not matter, the 128-byte block goes to class 1
  std::byte* block = b.data();
  std::memset(block, 0x5a, 128);
  ASSERT_TRUE(a.Put(std::move(b)).IsNil());
  Bytes again = a.Get(100);
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(again.capacity(), 128u);
  EXPECT_EQ(again[99], std::byte{0x5a});  // not cleared
  EXPECT_EQ(again.Span().size(), 100u);
}

TEST(Allocator, DestroyedBytesReturnToTheirClass) {
  Allocator a;
  std::byte* block;
  {
    // 3000 rounds up to the 4096-byte class, so the later request for 4096 must find this block.
    Bytes b = a.Get(3000);
    block = b.data();
  }
  EXPECT_EQ(a.Get(4096).data(), block);
}

TEST(Allocator, ConcurrentGetPut) {
  Allocator a;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&a, t] {
      for (int i = 0; i < 2000; ++i) {
        // Shifts 0 to 10 reach all eleven classes, 64 to 65536 bytes; adding `t` starts the
        // threads in different classes.
        Bytes b = a.Get(64 << ((i + t) % 11));
        b[0] = std::byte(t);
        // Odd rounds return the block through Put, even ones through the destructor, so both paths
        // run concurrently.
        if (i % 2) {
          ASSERT_TRUE(a.Put(std::move(b)).IsNil());
        }
      }
    });
  for (auto& t : ts) t.join();
}

TEST(Buffer, PooledBuffersComeBackEmptyWithTheirCapacity) {
  auto b = GetBuffer();
  b->WriteString("hello ");
  b->WriteByte(std::byte{'w'});
  std::byte two[2];
  EXPECT_EQ(b->Read(two), 2u);
  EXPECT_EQ(b->String(), "llo w");
  b->Grow(4096);
  std::size_t cap = b->Cap();
  Buffer* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Cap(), cap);
}

TEST(Buffer, AParserThatKeepsAPartialFrameStaysBounded) {
  Buffer b;
  std::vector<std::byte> chunk(1000, std::byte{1});
  for (int i = 0; i < 1000; ++i) {
    b.Write(chunk);
    // Leaves off_ at 1000 of 1010, past half, so the next Write compacts; without that the buffer
    // would near a million bytes.
    b.Skip(b.Len() - 10);  // whole frames consumed, the start of the next one kept
  }
  EXPECT_EQ(b.Len(), 10u);
  EXPECT_LT(b.Cap(), 4096u);
  b.Skip(100);  // more than is left: empty
  EXPECT_EQ(b.Len(), 0u);
}

}  // namespace
}  // namespace veyra::pool

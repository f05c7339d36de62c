/*
 * Tests that both carriers get a version 4 id, that a connection context does not wrap an already
 * buffered stream again, and that a DNS context follows its parent's cancellation.
 */
#include "engine/context/conn_context.h"

#include <gtest/gtest.h>

#include "engine/common/net/pipe.h"
#include "engine/context/dns_context.h"

namespace veyra::context {
namespace {

TEST(ConnContext, WrapsTheStreamForPeeking) {
  auto [a, b] = net::Pipe();
  auto m = std::make_shared<constant::Metadata>();
  auto c1 = NewConnContext(std::move(a), m);
  EXPECT_EQ(c1->ID().Version(), 4);
  EXPECT_EQ(c1->Metadata(), m);
  EXPECT_FALSE(c1->Conn().Peeked());
  // A stream that already is a BufferedConn is kept as it is.
  auto* same = &c1->Conn();
  // TakeConn leaves c1 without a connection, so from here on only its id and metadata may be used.
  auto c2 = NewConnContext(c1->TakeConn(), m);
  EXPECT_EQ(&c2->Conn(), same);
  EXPECT_NE(c2->ID(), c1->ID());
}

TEST(DNSContext, TypeAndParentContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto d = NewDNSContext(parent, {0x12, 0x34});
  EXPECT_EQ(d.Type(), "");
  d.SetType(kDNSTypeFakeIP);
  EXPECT_EQ(d.Type(), "fakeip");
  EXPECT_EQ(d.ID().Version(), 4);
  EXPECT_FALSE(d.Done());
  cancel();
  EXPECT_TRUE(d.Done());
  EXPECT_TRUE(d.Err().Is(ErrCanceled()));
}

}  // namespace
}  // namespace veyra::context

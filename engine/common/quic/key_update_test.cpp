#include "engine/common/quic/key_update.h"

#include <gtest/gtest.h>

#include "engine/common/quic/errors.h"
#include "engine/common/quic/packet.h"

namespace veyra::quic {
namespace {

using std::chrono::milliseconds;
const Instant kT0 = Instant{} + std::chrono::hours(1);
const Duration kPto = milliseconds(100);

Bytes Seal(const OneRttKeys& k, std::uint64_t pn) {
  Bytes p(3 + 20 + kAeadTagLen, 0x33);
  const std::size_t hl = WriteShortHeader(p.data(), {}, k.KeyPhase(), pn, 2);
  k.WriteCipher().Seal(pn, p.data(), hl, 20);
  ApplyHeaderProtection(k.WriteHp(), p.data(), 1, 2);
  return p;
}

// Unmasks and opens; the result of Open.
Result<std::size_t> Receive(OneRttKeys& k, Bytes p, std::uint64_t pn, Instant now) {
  auto u = RemoveHeaderProtection(k.ReadHp(), p.data(), p.size(), 1);
  if (!u) return Unexpected(u.error());
  return k.Open(u->first & 0x04, pn, p.data(), 3, p.size() - 3, now, kPto);
}

TEST(KeyUpdate, BothSidesFollowAnUpdateAndLatePacketsStillOpen) {
  const auto suite = *tls13::SuiteByID(tls13::kAes128GcmSha256);
  const Bytes ca(32, 0xca), sa(32, 0x5a);
  auto a = OneRttKeys::New(suite, sa, ca);
  auto b = OneRttKeys::New(suite, ca, sa);
  ASSERT_TRUE(a && b);

  for (std::uint64_t pn = 0; pn < 3; ++pn) {
    a->OnPacketSent(pn);
    EXPECT_TRUE(Receive(*b, Seal(*a, pn), pn, kT0)) << pn;
  }
  EXPECT_TRUE(a->UpdateDue(3));
  EXPECT_FALSE(a->UpdateDue(4));
  // No acknowledgement of the current phase yet: no update.
  auto early = a->Update(kT0);
  ASSERT_FALSE(early);
  EXPECT_EQ(QuicOf(early.error())->code, static_cast<std::uint64_t>(Code::kKeyUpdateError));

  const Bytes lateFromB = Seal(*b, 10);  // sent by B before it learns of the update
  a->OnPacketAcked(1);
  ASSERT_TRUE(a->UpdatePermitted());
  ASSERT_TRUE(a->Update(kT0));
  EXPECT_TRUE(a->KeyPhase());
  EXPECT_EQ(a->SentInPhase(), 0u);
  EXPECT_TRUE(Receive(*a, lateFromB, 10, kT0));  // the previous keys

  a->OnPacketSent(3);
  EXPECT_TRUE(Receive(*b, Seal(*a, 3), 3, kT0 + milliseconds(1)));
  EXPECT_TRUE(b->KeyPhase());  // B followed
  EXPECT_EQ(b->Updates(), 1u);
  EXPECT_TRUE(Receive(*a, Seal(*b, 11), 11, kT0 + milliseconds(2)));
  EXPECT_EQ(a->Updates(), 1u);  // the answer is no second update

  // A reordered packet of the old phase opens within three PTOs, not after.
  const Bytes old = [&] {
    auto c = OneRttKeys::New(suite, sa, ca);
    return Seal(*c, 2);
  }();
  EXPECT_TRUE(Receive(*b, old, 2, kT0 + milliseconds(2)));
  auto gone = Receive(*b, old, 2, kT0 + 3 * kPto + milliseconds(2));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrDecrypt()));

  // A second round, started by B this time.
  b->OnPacketSent(12);
  b->OnPacketAcked(12);
  ASSERT_TRUE(b->Update(kT0 + std::chrono::seconds(1)));
  EXPECT_TRUE(Receive(*a, Seal(*b, 13), 13, kT0 + std::chrono::seconds(1)));
  EXPECT_FALSE(a->KeyPhase());
  EXPECT_EQ(a->Updates(), 2u);
}

TEST(KeyUpdate, ForgedPacketsAreDroppedWithoutAnUpdate) {
  const auto suite = *tls13::SuiteByID(tls13::kChacha20Poly1305Sha256);
  auto a = OneRttKeys::New(suite, Bytes(32, 1), Bytes(32, 2));
  auto b = OneRttKeys::New(suite, Bytes(32, 2), Bytes(32, 1));
  ASSERT_TRUE(a && b);
  Bytes p = Seal(*a, 5);
  p.back() ^= 1;
  auto r = Receive(*b, p, 5, kT0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDecrypt()));
  // A forged packet claiming the other phase does not move the keys.
  Bytes q = Seal(*a, 6);
  q[0] ^= 0x04;  // flips the (masked) key phase bit
  EXPECT_FALSE(Receive(*b, q, 6, kT0));
  EXPECT_FALSE(b->KeyPhase());
  EXPECT_TRUE(Receive(*b, Seal(*a, 7), 7, kT0));
}

}  // namespace
}  // namespace veyra::quic

/*
 * Builds DNS messages, packs them, decodes the bytes again and compares what comes back. Other
 * cases hand malformed bytes to Unpack, or check edits made directly on a message: truncation,
 * TTLs, added records and EDNS options. The tests share no state.
 */
#include "engine/common/dnsmsg/msg.h"

#include <gtest/gtest.h>

namespace veyra::dnsmsg {
namespace {

TEST(Msg, QueryRoundTripAndReply) {
  Msg q = Msg::NewQuery("example.com", kTypeA);
  auto wire = q.Pack();
  ASSERT_TRUE(wire);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Questions().size(), 1u);
  EXPECT_EQ(back->Questions()[0].Name, "example.com.");
  EXPECT_EQ(back->Id(), q.Id());
  EXPECT_TRUE(back->RecursionDesired());

  // The reply starts from the decoded query, so the random id has to survive both trips.
  // SetReplyTo goes first because AddAnswerIP takes its owner name from the first question.
  Msg r;
  r.SetReplyTo(*back);
  r.SetRcode(kRcodeServerFailure);
  r.AddAnswerIP(*netip::Addr::Parse("10.0.0.1"), 60);
  auto rw = Msg::Unpack(*r.Pack(false));
  ASSERT_TRUE(rw);
  EXPECT_TRUE(rw->Response());
  EXPECT_EQ(rw->Id(), q.Id());
  EXPECT_EQ(rw->Rcode(), kRcodeServerFailure);
  ASSERT_EQ(rw->AnswerIPs().size(), 1u);
  EXPECT_EQ(rw->AnswerIPs()[0].String(), "10.0.0.1");
}

TEST(Msg, HostileBytesGiveErrors) {
  std::vector<std::uint8_t> wire = *Msg::NewQuery("a.example", kTypeAAAA).Pack();
  // Stops one short of the full size, since the whole message is valid. Cuts under 12 bytes lack a
  // full header; longer ones lack part of the question it counts.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    auto r = Msg::Unpack(std::span(wire.data(), cut));
    EXPECT_FALSE(r) << cut;
  }
  std::vector<std::uint8_t> loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  EXPECT_FALSE(Msg::Unpack(loop));  // a compression pointer to itself
  // Two TSIG records (the decoder would keep one and leak the other): refused.
  const std::vector<std::uint8_t> tsig = {0, 1, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0xfa,
                                          0, 0xff, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Msg::Unpack(tsig)) << "one TSIG is allowed";
  std::vector<std::uint8_t> two = tsig;
  // Byte 11 is the low byte of the additional count, which must match the second 11-byte record
  // appended next.
  two[11] = 2;
  two.insert(two.end(), tsig.begin() + 12, tsig.end());
  auto r = Msg::Unpack(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns: more than one TSIG record");
  // A TSIG, then a record cut short (the decoder would lose the TSIG it had read): refused.
  two.resize(two.size() - 3);
  // The 34 bytes are now 31: the second record loses its last TTL byte and its data length, while
  // the count still says two.
  r = Msg::Unpack(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns: truncated message with a TSIG record");
}

TEST(Msg, TruncateDropsAnswersAndSetsFlag) {
  Msg r;
  r.SetReplyTo(Msg::NewQuery("example.com", kTypeA));
  for (int i = 0; i < 40; ++i) r.AddAnswerIP(netip::Addr::From4({10, 0, 0, static_cast<std::uint8_t>(i)}), 60);
  // Header and question take 29 bytes and each compressed A record 16, so 40 answers need 669. A
  // limit of 100 leaves room for four at most.
  r.Truncate(100);
  EXPECT_LE(r.Pack()->size(), 100u);
  EXPECT_TRUE(r.Truncated());
  EXPECT_GT(r.AnswerCount(), 0u);
}

TEST(Msg, KeyNamesTTLsAndEdns) {
  Msg q = Msg::NewQuery("WwW.Test", kTypeAAAA);
  EXPECT_EQ(q.Questions()[0].String(), ";WwW.Test.\tIN\tAAAA");  // case kept
  EXPECT_EQ(TypeName(kTypeTXT), "TXT");
  EXPECT_EQ(RcodeName(kRcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeName(2), "SERVFAIL");
  EXPECT_EQ(TypeByName("AAAA"), kTypeAAAA);
  EXPECT_EQ(TypeByName("TXT"), kTypeTXT);
  for (const char* bad : {"aaaa", "", "TYPE1", "NOPE"})
    EXPECT_EQ(TypeByName(bad), std::nullopt) << bad;

  q.AddAnswerIP(*netip::Addr::Parse("::1"), 30);
  q.AddAnswerIP(*netip::Addr::Parse("::2"), 50);
  std::uint32_t ttls[] = {7, 9};
  // Done while the section holds just the two addresses, as there must be one TTL per record; the
  // CNAME below makes it three.
  q.SetTTLs(Section::Answer, ttls);
  EXPECT_EQ(q.TTLs(Section::Answer), (std::vector<std::uint32_t>{7, 9}));
  q.PrependCNAME("WwW.Test.", "b.test.", 5);
  EXPECT_EQ(q.RecordData(Section::Answer), (std::vector<std::string>{"b.test.", "::1", "::2"}));

  EXPECT_FALSE(q.HasOpt());
  std::vector<std::uint8_t> opt = {0, 8, 0, 4, 0, 1, 24, 0};
  q.SetEdnsOptions(opt);
  auto back = Msg::Unpack(*q.Pack());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->HasOpt());
  EXPECT_EQ(back->EdnsOptions(), opt);
  EXPECT_EQ(back->ExtraCount(), 0u);  // the OPT record is not in the section
  back->StripOpt();
  auto stripped = Msg::Unpack(*back->Pack());
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(stripped->HasOpt());
  // q still has its OPT record: 11 fixed bytes (root owner 1, type 2, class 2, TTL 4, length 2)
  // plus 8 of options, 19 in all.
  EXPECT_EQ(back->Pack()->size() + 11 + opt.size(), q.Pack()->size());
}

// The records the DNS server's handlers build survive the wire, in order, with the query's
// EDNS kept by a copy.
TEST(Msg, RecordsBuiltByHandlers) {
  Msg q = Msg::NewQuery("a.example", kTypeAAAA);
  const std::uint8_t cookie[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  q.SetEdnsOptions(cookie);
  auto in = Msg::Unpack(*q.Pack());
  ASSERT_TRUE(in);
  Msg r = *in;  // a copy keeps the OPT record apart from the sections
  r.AddAAAA("a.example.", *netip::Addr::Parse("10.0.0.1"), 10);
  r.AddA("a.example", *netip::Addr::Parse("::ffff:10.0.0.2"), 11);
  r.AddA("a.example", *netip::Addr::Parse("2001:db8::1"), 11);  // no IPv4 form: ignored
  r.PrependCNAME("a.example", "b.example", 12);
  r.SetQuestionName("b.example");
  auto back = Msg::Unpack(*r.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->EdnsOptions(), std::vector<std::uint8_t>(std::begin(cookie), std::end(cookie)));
  EXPECT_EQ(back->Questions()[0].Name, "b.example.");
  auto rr = back->Records(Section::Answer);
  ASSERT_EQ(rr.size(), 3u);
  EXPECT_EQ(rr[0].Type, kTypeCNAME);
  EXPECT_EQ(rr[0].Name, "a.example.");
  EXPECT_EQ(rr[0].Target, "b.example.");
  EXPECT_EQ(rr[0].TTL, 12u);
  EXPECT_EQ(rr[1].Type, kTypeAAAA);
  EXPECT_EQ(rr[1].IP.String(), "::ffff:10.0.0.1");
  EXPECT_EQ(rr[2].Type, kTypeA);
  EXPECT_EQ(rr[2].IP.String(), "10.0.0.2");
  // The decoded query still asks for a.example. although its copy was renamed, so copies do not
  // share a question section.
  back->SetQuestions(*in);
  EXPECT_EQ(back->Questions()[0].Name, "a.example.");
  EXPECT_EQ(back->Questions()[0].Qtype, kTypeAAAA);
}

}  // namespace
}  // namespace veyra::dnsmsg

/*
 * Parses, builds, edits and serializes DNS messages on top of an ldns packet that each Msg owns.
 * Unpack screens the wire bytes and lets ldns decode them, the accessors read or change the packet
 * directly, and Pack turns it back into bytes. Record lists reached through the packet stay its
 * property, while results are returned as copies. Code that swaps or shortens a list must also
 * update the matching header count, because ldns stores the two separately. A moved-from Msg holds
 * no packet and may only be destroyed, copied or assigned to.
 */
#include "engine/common/dnsmsg/msg.h"

#include <ldns/ldns.h>

#include <random>

#include "engine/common/errors/gofmt.h"

namespace veyra::dnsmsg {

namespace {

Error LdnsError(ldns_status s) { return Errorf("dns: %s", ldns_get_errorstr_by_id(s)); }

// The TSIG records of the additional section, and whether the message ended before its last
// record. A message may carry one TSIG, as its last record. The decoder keeps only the last of
// several and loses the others' memory, and it loses a TSIG it already read when a later record
// is cut short.
struct TsigScan {
  int records = 0;
  bool truncated = false;
};
// Walks the wire form without decoding it: the 12-byte header, the questions, then the records of
// the other three sections. The header counts are read unchecked, so the caller must pass at least
// 12 bytes.
TsigScan ScanTsig(std::span<const std::uint8_t> w) {
  auto u16 = [&](std::size_t at) { return (w[at] << 8) | w[at + 1]; };
  TsigScan out;
  auto cut = [&] {
    out.truncated = true;
    return out;
  };
  std::size_t at = 12;
  // Moves `at` past one name and returns false if it runs off the end. Pointers are not followed,
  // since only the length in place matters. The limit of 128 fits the longest legal name, 127
  // one-byte labels plus the root. A label that overshoots the buffer is caught by the size test
  // on the next round.
  auto skipName = [&]() -> bool {
    for (int labels = 0; labels < 128; ++labels) {
      if (at >= w.size()) return false;
      const std::uint8_t len = w[at];
      if ((len & 0xC0) == 0xC0) return (at += 2) <= w.size();  // a pointer ends the name
      ++at;
      if (len == 0) return true;
      at += len;
    }
    return false;
  };
  for (int i = 0, n = u16(4); i < n; ++i)
    if (!skipName() || (at += 4) > w.size()) return cut();
  const int records = u16(6) + u16(8), additional = u16(10);
  for (int i = 0; i < records + additional; ++i) {
    // After the name come type (2), class (2), TTL (4) and data length (2), 10 bytes in all. With
    // a one-byte root name at 12, the type is at 13, the length at 21 and the data starts at 23.
    if (!skipName() || at + 10 > w.size()) return cut();
    // Counted before the data is checked for length, so a TSIG that is itself cut short is
    // reported as both present and truncated. A TSIG in the answer or authority section is not
    // counted.
    if (i >= records && u16(at) == LDNS_RR_TYPE_TSIG) ++out.records;
    at += 10 + static_cast<std::size_t>(u16(at + 8));
    if (at > w.size()) return cut();
  }
  return out;
}

// One generator per thread, so no lock is needed. The cast keeps the low 16 bits, and 0 is a
// possible ID.
std::uint16_t RandomId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

}  // namespace

Msg::Msg() : pkt_(ldns_pkt_new()) {}
Msg::~Msg() {
  if (pkt_) ldns_pkt_free(pkt_);
}
Msg::Msg(const Msg& o) : pkt_(o.pkt_ ? ldns_pkt_clone(o.pkt_) : nullptr) {}
Msg& Msg::operator=(const Msg& o) {
  // Without this test, self-assignment would free the packet and then clone the freed memory.
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = o.pkt_ ? ldns_pkt_clone(o.pkt_) : nullptr;
  }
  return *this;
}
Msg::Msg(Msg&& o) noexcept : pkt_(std::exchange(o.pkt_, nullptr)) {}
Msg& Msg::operator=(Msg&& o) noexcept {
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = std::exchange(o.pkt_, nullptr);
  }
  return *this;
}

Result<Msg> Msg::Unpack(std::span<const std::uint8_t> wire) {
  ldns_pkt* p = nullptr;
  // Must come before ScanTsig, which reads the section counts in bytes 4-11 of the header.
  if (wire.size() < 12) return Unexpected("dns: overflow unpacking uint16");
  if (const auto t = ScanTsig(wire); t.records > 1) {
    return Unexpected("dns: more than one TSIG record");
  } else if (t.records == 1 && t.truncated) {
    return Unexpected("dns: truncated message with a TSIG record");
  }
  ldns_status s = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (s != LDNS_STATUS_OK) {
    // The decoder may have left a packet behind despite the error, so it is released if there is
    // one.
    if (p) ldns_pkt_free(p);
    return Unexpected(LdnsError(s));
  }
  return Msg(p);
}

Result<std::vector<std::uint8_t>> Msg::Pack(bool compress) const {
  // 512 is a starting capacity; ldns enlarges the buffer as it writes.
  ldns_buffer* buf = ldns_buffer_new(512);
  if (!buf) return Unexpected("dns: out of memory");
  ldns_status s;
  if (compress) {
    // This call sets up name compression itself. The other branch passes a null compression tree,
    // which makes ldns write names out in full.
    s = ldns_pkt2buffer_wire(buf, pkt_);
  } else {
    s = ldns_pkt2buffer_wire_compress(buf, pkt_, nullptr);
  }
  if (s != LDNS_STATUS_OK) {
    ldns_buffer_free(buf);
    return Unexpected(LdnsError(s));
  }
  const auto* data = static_cast<const std::uint8_t*>(ldns_buffer_begin(buf));
  // The buffer's position is the number of bytes written. They are copied out before the buffer is
  // freed.
  std::vector<std::uint8_t> out(data, data + ldns_buffer_position(buf));
  ldns_buffer_free(buf);
  return out;
}

Msg Msg::NewQuery(std::string_view name, std::uint16_t qtype) {
  std::string n(name);
  // An empty name becomes ".", the root.
  if (n.empty() || n.back() != '.') n += '.';
  Msg m;
  ldns_rdf* owner = ldns_dname_new_frm_str(n.c_str());
  // A name ldns can't parse leaves the message without a question, but ID and the recursion flag
  // are still set. QuestionCount shows the difference.
  if (owner) {
    ldns_rr* q = ldns_rr_new();
    ldns_rr_set_owner(q, owner);
    ldns_rr_set_type(q, static_cast<ldns_rr_type>(qtype));
    ldns_rr_set_class(q, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(q, true);
    // The packet takes over the record, which in turn owns `owner`. Pushing also raises the
    // question count in the header.
    ldns_pkt_push_rr(m.pkt_, LDNS_SECTION_QUESTION, q);
  }
  ldns_pkt_set_id(m.pkt_, RandomId());
  ldns_pkt_set_rd(m.pkt_, true);
  return m;
}

// Turns this message into a reply to `query` by taking over its ID, opcode and first question.
// Records already in the other sections, and the rcode, stay as they are.
void Msg::SetReplyTo(const Msg& query) {
  ldns_pkt_set_id(pkt_, ldns_pkt_id(query.pkt_));
  ldns_pkt_set_qr(pkt_, true);
  ldns_pkt_set_opcode(pkt_, ldns_pkt_get_opcode(query.pkt_));
  // The recursion-desired and checking-disabled flags are copied for standard queries; for other
  // opcodes this message keeps its own values.
  if (ldns_pkt_get_opcode(query.pkt_) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(pkt_, ldns_pkt_rd(query.pkt_));
    ldns_pkt_set_cd(pkt_, ldns_pkt_cd(query.pkt_));
  }
  ldns_rr_list* fresh = ldns_rr_list_new();
  ldns_rr_list* qs = ldns_pkt_question(query.pkt_);
  if (qs && ldns_rr_list_rr_count(qs) > 0)
    ldns_rr_list_push_rr(fresh, ldns_rr_clone(ldns_rr_list_rr(qs, 0)));
  ldns_rr_list_deep_free(ldns_pkt_question(pkt_));
  ldns_pkt_set_question(pkt_, fresh);
  ldns_pkt_set_qdcount(pkt_, static_cast<std::uint16_t>(ldns_rr_list_rr_count(fresh)));
}

std::uint16_t Msg::Id() const { return ldns_pkt_id(pkt_); }
void Msg::SetId(std::uint16_t id) { ldns_pkt_set_id(pkt_, id); }
int Msg::Rcode() const { return ldns_pkt_get_rcode(pkt_); }
// The cast keeps the low 8 bits, so 256 would be stored as 0.
void Msg::SetRcode(int rcode) { ldns_pkt_set_rcode(pkt_, static_cast<std::uint8_t>(rcode)); }
int Msg::Opcode() const { return ldns_pkt_get_opcode(pkt_); }
bool Msg::Response() const { return ldns_pkt_qr(pkt_); }
bool Msg::Truncated() const { return ldns_pkt_tc(pkt_); }
bool Msg::RecursionDesired() const { return ldns_pkt_rd(pkt_); }
bool Msg::CheckingDisabled() const { return ldns_pkt_cd(pkt_); }

std::vector<Question> Msg::Questions() const {
  std::vector<Question> out;
  ldns_rr_list* qs = ldns_pkt_question(pkt_);
  for (std::size_t i = 0; qs && i < ldns_rr_list_rr_count(qs); ++i) {
    ldns_rr* q = ldns_rr_list_rr(qs, i);
    Question x;
    // ldns allocates the text with malloc, so it is copied and then freed. If the conversion
    // fails, the name stays empty and the question is still listed.
    if (char* s = ldns_rdf2str(ldns_rr_owner(q))) {
      x.Name = s;
      free(s);
    }
    x.Qtype = static_cast<std::uint16_t>(ldns_rr_get_type(q));
    x.Qclass = static_cast<std::uint16_t>(ldns_rr_get_class(q));
    out.push_back(std::move(x));
  }
  return out;
}

std::size_t Msg::QuestionCount() const { return ldns_rr_list_rr_count(ldns_pkt_question(pkt_)); }
std::size_t Msg::AnswerCount() const { return ldns_rr_list_rr_count(ldns_pkt_answer(pkt_)); }
std::size_t Msg::NsCount() const { return ldns_rr_list_rr_count(ldns_pkt_authority(pkt_)); }
std::size_t Msg::ExtraCount() const { return ldns_rr_list_rr_count(ldns_pkt_additional(pkt_)); }

std::vector<netip::Addr> Msg::AnswerIPs() const {
  std::vector<netip::Addr> out;
  ldns_rr_list* an = ldns_pkt_answer(pkt_);
  for (std::size_t i = 0; an && i < ldns_rr_list_rr_count(an); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(an, i);
    // A record may carry no data fields at all, and field 0 is read next.
    if (ldns_rr_rd_count(rr) < 1) continue;
    ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    auto type = ldns_rr_get_type(rr);
    std::size_t n = ldns_rdf_size(rd);
    // Both type and length have to match, so a malformed address record is skipped, as are CNAMEs
    // and other types.
    if ((type == LDNS_RR_TYPE_A && n == 4) || (type == LDNS_RR_TYPE_AAAA && n == 16))
      out.push_back(netip::Addr::FromSlice(std::span<const std::uint8_t>(ldns_rdf_data(rd), n)));
  }
  return out;
}

// Appends an address record owned by the first question's name, or by the root if there is no
// question. The question should therefore be set before answers are added.
void Msg::AddAnswerIP(const netip::Addr& ip, std::uint32_t ttl) {
  auto qs = Questions();
  std::string name = qs.empty() ? "." : qs[0].Name;
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_dname_new_frm_str(name.c_str()));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  auto bytes = ip.Bytes();
  ldns_rr_set_type(rr, ip.Is4() ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA);
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(ip.Is4() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA,
                                             bytes.size(), bytes.data()));
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
}

// Removes records from the end of the additional, then authority, then answer section until the
// compressed message fits `maxSize`. The message is packed again after each removal to measure it.
// Questions are not removed, nor is EDNS data, which ldns keeps outside the additional list, so
// the result can still be larger than `maxSize`.
void Msg::Truncate(std::size_t maxSize) {
  auto size = [&] {
    auto p = Pack(true);
    // A failed pack counts as size 0, which ends the loops without dropping records.
    return p ? p->size() : 0;
  };
  bool dropped = false;
  const ldns_pkt_section order[] = {LDNS_SECTION_ADDITIONAL, LDNS_SECTION_AUTHORITY,
                                    LDNS_SECTION_ANSWER};
  for (auto sec : order) {
    while (size() > maxSize) {
      ldns_rr_list* list = ldns_pkt_get_section_clone(pkt_, sec);
      std::size_t n = ldns_rr_list_rr_count(list);
      ldns_rr_list_deep_free(list);
      // An empty section ends this loop, and the next section in the order is tried.
      if (n == 0) break;
      ldns_rr_list* target = sec == LDNS_SECTION_ANSWER      ? ldns_pkt_answer(pkt_)
                             : sec == LDNS_SECTION_AUTHORITY ? ldns_pkt_authority(pkt_)
                                                             : ldns_pkt_additional(pkt_);
      ldns_rr* last = ldns_rr_list_pop_rr(target);
      if (last) ldns_rr_free(last);
      // Popping changes the list but not the header, so the count is set by hand; otherwise the
      // packed header would announce records that are gone.
      ldns_pkt_set_section_count(pkt_, sec,
                                 static_cast<std::uint16_t>(ldns_rr_list_rr_count(target)));
      // Losing additional records alone does not set the TC flag; losing authority or answer
      // records does.
      if (sec != LDNS_SECTION_ADDITIONAL) dropped = true;
    }
  }
  if (dropped) ldns_pkt_set_tc(pkt_, true);
}

}  // namespace veyra::dnsmsg

namespace veyra::dnsmsg {

namespace {

// Returns the packet's own list, which callers must not free. The result can be null, so the loops
// below test it before use.
ldns_rr_list* SectionList(ldns_pkt* p, Section s) {
  switch (s) {
    case Section::Answer:
      return ldns_pkt_answer(p);
    case Section::Ns:
      return ldns_pkt_authority(p);
    case Section::Extra:
      return ldns_pkt_additional(p);
  }
  return nullptr;
}

}  // namespace

std::string TypeName(std::uint16_t t) {
  const ldns_rr_descriptor* d = ldns_rr_descript(t);
  if (d && d->_name) return d->_name;
  // Types without a name in the ldns table get the generic form, such as "TYPE65280".
  return "TYPE" + std::to_string(t);
}

std::optional<std::uint16_t> TypeByName(std::string_view name) {
  std::string n(name);
  ldns_rr_type t = ldns_get_rr_type_by_name(n.c_str());
  // The ldns lookup ignores case and also takes the generic form, so the result must convert back
  // to the same text. "a" gives type 1, whose name is "A", and is rejected; so is "TYPE1".
  // "TYPE65280" converts back unchanged and is accepted.
  if (t == 0 || TypeName(static_cast<std::uint16_t>(t)) != n) return std::nullopt;
  return static_cast<std::uint16_t>(t);
}

std::string RcodeName(int rcode) {
  const ldns_lookup_table* e = ldns_lookup_by_id(ldns_rcodes, rcode);
  if (e && e->name) return e->name;
  // A code missing from the ldns table is shown as its decimal number.
  return std::to_string(rcode);
}

std::string Question::String() const {
  std::string cls = Qclass == kClassINET ? "IN" : "CLASS" + std::to_string(Qclass);
  // For example ";example.com.", "IN" and "A" separated by tabs. A class other than IN is written
  // as CLASS and its number.
  return ";" + Name + "\t" + cls + "\t" + TypeName(Qtype);
}

void Msg::SetResponse(bool v) { ldns_pkt_set_qr(pkt_, v); }
void Msg::SetTruncated(bool v) { ldns_pkt_set_tc(pkt_, v); }
void Msg::SetAuthoritative(bool v) { ldns_pkt_set_aa(pkt_, v); }
void Msg::SetAuthenticatedData(bool v) { ldns_pkt_set_ad(pkt_, v); }
void Msg::SetRecursionAvailable(bool v) { ldns_pkt_set_ra(pkt_, v); }

// Values come in record order, so a changed copy can be handed back to SetTTLs for the same
// section.
std::vector<std::uint32_t> Msg::TTLs(Section s) const {
  std::vector<std::uint32_t> out;
  ldns_rr_list* l = SectionList(pkt_, s);
  for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i)
    out.push_back(ldns_rr_ttl(ldns_rr_list_rr(l, i)));
  return out;
}

void Msg::SetTTLs(Section s, std::span<const std::uint32_t> ttls) {
  ldns_rr_list* l = SectionList(pkt_, s);
  // Pairs records and values by position and stops at the shorter side: with three records and two
  // values, the third record keeps its TTL.
  for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l) && i < ttls.size(); ++i)
    ldns_rr_set_ttl(ldns_rr_list_rr(l, i), ttls[i]);
}

bool Msg::Authoritative() const { return ldns_pkt_aa(pkt_); }
bool Msg::RecursionAvailable() const { return ldns_pkt_ra(pkt_); }
bool Msg::AuthenticatedData() const { return ldns_pkt_ad(pkt_); }

namespace {

// "example.com" becomes "example.com.", a name that already ends in a dot is kept, and an empty
// one becomes the root.
std::string Absolute(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.back() != '.') n += '.';
  return n;
}

std::string RdfText(const ldns_rdf* rd) {
  std::string out;
  if (char* s = ldns_rdf2str(rd)) {
    out = s;
    free(s);
  }
  return out;
}

// A record of class IN with its owner and TTL; null when the owner is no valid name.
ldns_rr* NewRecord(std::string_view owner, ldns_rr_type type, std::uint32_t ttl) {
  ldns_rdf* o = ldns_dname_new_frm_str(Absolute(owner).c_str());
  // Tested before the record is allocated, so there is nothing to release on this path.
  if (!o) return nullptr;
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, o);
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  return rr;
}

}  // namespace

// IP is filled for A and AAAA records whose data has the right length, and Target for CNAMEs.
// Other records are still listed, with name, type and TTL.
std::vector<Record> Msg::Records(Section s) const {
  std::vector<Record> out;
  ldns_rr_list* l = SectionList(pkt_, s);
  for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(l, i);
    Record r;
    r.Name = RdfText(ldns_rr_owner(rr));
    r.Type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    r.TTL = ldns_rr_ttl(rr);
    if (ldns_rr_rd_count(rr) >= 1) {
      ldns_rdf* rd = ldns_rr_rdf(rr, 0);
      std::size_t n = ldns_rdf_size(rd);
      if ((r.Type == kTypeA && n == 4) || (r.Type == kTypeAAAA && n == 16))
        r.IP = netip::Addr::FromSlice(std::span<const std::uint8_t>(ldns_rdf_data(rd), n));
      else if (r.Type == kTypeCNAME)
        r.Target = RdfText(rd);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Msg::RecordData(Section s) const {
  std::vector<std::string> out;
  ldns_rr_list* l = SectionList(pkt_, s);
  for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(l, i);
    std::string data;
    // Joins a record's data fields with spaces. A record without data adds an empty string, so
    // positions match those in Records.
    for (std::size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      if (j > 0) data += ' ';
      data += RdfText(ldns_rr_rdf(rr, j));
    }
    out.push_back(std::move(data));
  }
  return out;
}

void Msg::AddA(std::string_view owner, const netip::Addr& ip, std::uint32_t ttl) {
  // Unmapping comes first, so an IPv4 address held in IPv6 form is accepted too. Other addresses,
  // and owners that are no valid name, add nothing.
  auto v4 = ip.Unmap();
  if (!v4.Is4()) return;
  ldns_rr* rr = NewRecord(owner, LDNS_RR_TYPE_A, ttl);
  if (!rr) return;
  auto b = v4.As4();
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data()));
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
}

void Msg::AddAAAA(std::string_view owner, const netip::Addr& ip, std::uint32_t ttl) {
  if (!ip.IsValid()) return;
  ldns_rr* rr = NewRecord(owner, LDNS_RR_TYPE_AAAA, ttl);
  if (!rr) return;
  auto b = ip.As16();
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, b.size(), b.data()));
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
}

void Msg::PrependCNAME(std::string_view owner, std::string_view target, std::uint32_t ttl) {
  ldns_rdf* t = ldns_dname_new_frm_str(Absolute(target).c_str());
  if (!t) return;
  ldns_rr* rr = NewRecord(owner, LDNS_RR_TYPE_CNAME, ttl);
  if (!rr) {
    // No record has taken over the target name yet, so it has to be freed here.
    ldns_rdf_deep_free(t);
    return;
  }
  ldns_rr_push_rdf(rr, t);
  ldns_rr_list* old = ldns_pkt_answer(pkt_);
  ldns_rr_list* fresh = ldns_rr_list_new();
  // ldns offers appending, so a new list is built with the CNAME first and the old records behind
  // it, in their former order.
  ldns_rr_list_push_rr(fresh, rr);
  for (std::size_t i = 0; old && i < ldns_rr_list_rr_count(old); ++i)
    ldns_rr_list_push_rr(fresh, ldns_rr_list_rr(old, i));
  // Frees the list but not its records; a deep free would destroy records that `fresh` now points
  // to.
  if (old) ldns_rr_list_free(old);  // the records moved to `fresh`
  ldns_pkt_set_answer(pkt_, fresh);
  // Setting the list does not touch the header, so the answer count is updated separately.
  ldns_pkt_set_ancount(pkt_, static_cast<std::uint16_t>(ldns_rr_list_rr_count(fresh)));
}

void Msg::SetQuestionName(std::string_view name) {
  ldns_rr_list* qs = ldns_pkt_question(pkt_);
  if (!qs || ldns_rr_list_rr_count(qs) == 0) return;
  ldns_rdf* o = ldns_dname_new_frm_str(Absolute(name).c_str());
  // The new name is parsed before the old one is freed, so an invalid name leaves the question as
  // it was.
  if (!o) return;
  ldns_rr* q = ldns_rr_list_rr(qs, 0);
  ldns_rdf_deep_free(ldns_rr_owner(q));
  ldns_rr_set_owner(q, o);
}

void Msg::SetQuestions(const Msg& other) {
  if (&other == this) return;
  ldns_rr_list* copy = ldns_rr_list_clone(ldns_pkt_question(other.pkt_));
  // Cloning a null list gives null; an empty list takes its place, so the packet still has a list
  // and the count becomes 0.
  if (!copy) copy = ldns_rr_list_new();
  ldns_rr_list_deep_free(ldns_pkt_question(pkt_));
  ldns_pkt_set_question(pkt_, copy);
  ldns_pkt_set_qdcount(pkt_, static_cast<std::uint16_t>(ldns_rr_list_rr_count(copy)));
}

bool Msg::HasOpt() const { return ldns_pkt_edns(pkt_); }

// ldns infers an OPT record from several fields, including UDP size, extended rcode, flags,
// options and a presence mark. They are cleared together, since one leftover would make HasOpt
// true again.
void Msg::StripOpt() {
  ldns_pkt_set_edns_udp_size(pkt_, 0);
  ldns_pkt_set_edns_extended_rcode(pkt_, 0);
  ldns_pkt_set_edns_version(pkt_, 0);
  ldns_pkt_set_edns_z(pkt_, 0);
  if (ldns_rdf* d = ldns_pkt_edns_data(pkt_)) ldns_rdf_deep_free(d);
  // The pointer is reset after the free, or the packet would later free the same data again.
  ldns_pkt_set_edns_data(pkt_, nullptr);
  if (pkt_->_edns_list) ldns_edns_option_list_deep_free(pkt_->_edns_list);
  pkt_->_edns_list = nullptr;
  pkt_->_edns_present = 0;
}

// Returns the options in wire form, without the OPT record's own header. ldns may hold them as a
// parsed list or as raw data; the list is preferred if present. An empty result can mean no OPT
// record or one without options, which HasOpt tells apart.
std::vector<std::uint8_t> Msg::EdnsOptions() const {
  if (!HasOpt()) return {};
  if (pkt_->_edns_list) {
    ldns_buffer* b = ldns_edns_option_list2wireformat_buffer(pkt_->_edns_list);
    if (!b) return {};
    const auto* d = static_cast<const std::uint8_t*>(ldns_buffer_begin(b));
    std::vector<std::uint8_t> out(d, d + ldns_buffer_limit(b));
    ldns_buffer_free(b);
    return out;
  }
  ldns_rdf* d = ldns_pkt_edns_data(pkt_);
  if (!d) return {};
  return std::vector<std::uint8_t>(ldns_rdf_data(d), ldns_rdf_data(d) + ldns_rdf_size(d));
}

void Msg::SetEdnsOptions(std::span<const std::uint8_t> options) {
  // The parsed list has to go, because EdnsOptions prefers it and would keep returning the old
  // options.
  if (pkt_->_edns_list) ldns_edns_option_list_deep_free(pkt_->_edns_list);
  pkt_->_edns_list = nullptr;
  if (ldns_rdf* d = ldns_pkt_edns_data(pkt_)) ldns_rdf_deep_free(d);
  ldns_pkt_set_edns_data(
      pkt_, options.empty()
                ? nullptr
                : ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, options.size(), options.data()));
  // Marks the OPT record as present even when `options` is empty, so a bare OPT record can be
  // sent.
  pkt_->_edns_present = 1;
}

}  // namespace veyra::dnsmsg

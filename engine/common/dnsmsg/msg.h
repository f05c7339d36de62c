// DNS messages on the wire (the codec only; all I/O is the engine's own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"

struct ldns_struct_pkt;

namespace veyra::dnsmsg {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kClassINET = 1;
inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeRefused = 5;

enum class Section { Answer, Ns, Extra };

// "A", "AAAA", "TXT"...; unknown types read "TYPE<n>".
std::string TypeName(std::uint16_t t);
// The type whose mnemonic is exactly `name` (upper case, as TypeName writes it).
std::optional<std::uint16_t> TypeByName(std::string_view name);
// "NOERROR", "SERVFAIL", "REFUSED"...; unknown codes as their number.
std::string RcodeName(int rcode);

// One record of a section as the handlers read it.
struct Record {
  std::string Name;  // the owner, absolute
  std::uint16_t Type = 0;
  std::uint32_t TTL = 0;
  netip::Addr IP;      // A and AAAA
  std::string Target;  // CNAME, absolute
};

struct Question {
  std::string Name;  // absolute, with the trailing dot
  std::uint16_t Qtype = 0;
  std::uint16_t Qclass = kClassINET;

  // ";name\tIN\tA": the name exactly as received (case kept), class and type.
  std::string String() const;
};

class Msg {
 public:
  Msg();  // an empty message
  ~Msg();
  Msg(const Msg& o);
  Msg& operator=(const Msg& o);
  Msg(Msg&&) noexcept;
  Msg& operator=(Msg&&) noexcept;

  // Bounds-checked decoding of untrusted bytes.
  static Result<Msg> Unpack(std::span<const std::uint8_t> wire);
  Result<std::vector<std::uint8_t>> Pack(bool compress = true) const;

  // A recursive query for `name` (absolute or not) with a random id.
  static Msg NewQuery(std::string_view name, std::uint16_t qtype);
  // A reply to `query`: id, response flag, opcode, and for standard queries the RD and CD
  // flags; the question section is the query's first question alone.
  void SetReplyTo(const Msg& query);

  std::uint16_t Id() const;
  void SetId(std::uint16_t id);
  int Rcode() const;
  void SetRcode(int rcode);
  int Opcode() const;
  bool Response() const;
  bool Truncated() const;
  bool RecursionDesired() const;
  bool CheckingDisabled() const;
  bool Authoritative() const;
  bool RecursionAvailable() const;
  bool AuthenticatedData() const;
  std::vector<Question> Questions() const;
  std::size_t QuestionCount() const;
  std::size_t AnswerCount() const;
  std::size_t NsCount() const;
  std::size_t ExtraCount() const;
  // The A and AAAA answers, in order.
  std::vector<netip::Addr> AnswerIPs() const;
  // Adds an A or AAAA answer for the first question's name.
  void AddAnswerIP(const netip::Addr& ip, std::uint32_t ttl);
  // The records of one section, in order (the OPT pseudo-record is not among them).
  std::vector<Record> Records(Section s) const;
  // The data of each record of a section in presentation form, fields joined by spaces.
  std::vector<std::string> RecordData(Section s) const;
  // Appends an A record (an IPv4 address, also in its IPv4-mapped form) owned by `owner`.
  void AddA(std::string_view owner, const netip::Addr& ip, std::uint32_t ttl);
  // Appends an AAAA record with the address's 16-byte form (IPv4 ones IPv4-mapped).
  void AddAAAA(std::string_view owner, const netip::Addr& ip, std::uint32_t ttl);
  // Puts a CNAME record from `owner` to `target` (both absolute or not) first in the answers.
  void PrependCNAME(std::string_view owner, std::string_view target, std::uint32_t ttl);
  // Renames the first question (absolute or not); nothing without a question.
  void SetQuestionName(std::string_view name);
  // The question section becomes a copy of `other`'s.
  void SetQuestions(const Msg& other);
  // Drops records from the end until the packed form fits in maxSize; sets the truncation flag
  // when answer or authority records were dropped.
  void Truncate(std::size_t maxSize);

  void SetResponse(bool v);
  void SetTruncated(bool v);
  void SetAuthoritative(bool v);
  void SetAuthenticatedData(bool v);
  void SetRecursionAvailable(bool v);
  // The TTLs of one section's records, in order (the OPT pseudo-record is not among them).
  std::vector<std::uint32_t> TTLs(Section s) const;
  // Sets each record's TTL; `ttls` holds one per record of the section.
  void SetTTLs(Section s, std::span<const std::uint32_t> ttls);

  // EDNS: the OPT pseudo-record lives in these fields, not in the additional section.
  bool HasOpt() const;
  // Removes the OPT record.
  void StripOpt();
  // The OPT record's options as on the wire (code, length, data...); empty without one.
  std::vector<std::uint8_t> EdnsOptions() const;
  // Adds an OPT record (owner ".", other fields zero) when there is none, and sets its options.
  void SetEdnsOptions(std::span<const std::uint8_t> options);

 private:
  explicit Msg(ldns_struct_pkt* p) : pkt_(p) {}
  ldns_struct_pkt* pkt_ = nullptr;
};

}  // namespace veyra::dnsmsg

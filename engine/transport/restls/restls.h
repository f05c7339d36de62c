// Restls: the client handshake with the disguise site through the Restls server (the session id
// bound to the key exchange, the server's proof in the site's first protected record), then the
// script that shapes the first records and the authenticated application-data records (12 bytes
// after the TLS header: a tag, the masked data length and the masked command) with the peer's
// requests for response records.
//
// The published design leaves several constants open; this implementation's choices are the
// table below. Interop with deployed servers is unverified.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::transport::restls {

using constant::Task;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The project's choices for what the design does not publish.
struct Constants {
  // HMAC-SHA-256 throughout; the secret is SHA-256 of the password.
  // TLS 1.3 session id: HMAC(for each key share entry, GREASE included: group (2 bytes BE) ‖
  // key_exchange, then for each offered PSK identity: identity)[:16] ‖ the retry binding.
  // Retry binding: the groups a HelloRetryRequest may ask for are the hello's supported groups
  // in order that have no share in it, of x25519, P-256, P-384, P-521 and X25519Kyber768, the
  // first two; for each, in that order, HMAC("restls-retry" ‖ group (2 bytes BE) ‖ the
  // key_exchange the second hello will carry for it)[:8], the share drawn before the first
  // hello. Unused slots are random. A second hello is bound when its one share's tag matches
  // its group's slot; the first half is checked on the first hello only.
  // TLS 1.2 session id: HMAC(the ClientKeyExchange point, no length byte)[:16] ‖
  // HMAC(the offered session ticket, empty when none)[:16]; the point is drawn before the hello
  // for the hello's first listed group of x25519, P-256 and P-384 (the hello's own share of it
  // when it has one).
  // Server proof: HMAC(server random)[:16] XORed into the first 16 bytes of the body of the
  // server's first protected record (TLS 1.3: the one after its ChangeCipherSpec; TLS 1.2: its
  // Finished), explicit nonce included.
  // The client's Finished bound into its first data record (TLS 1.3): the whole record it was
  // sent in, header included.
  static constexpr std::string_view kToServerMagic = "restls-to-server";
  static constexpr std::string_view kToClientMagic = "restls-to-client";
  // Counters: 8 bytes big-endian, starting at 0, one step per record of that direction.
  // Commands: 0x0000 no response; 0x01nn asks for nn response records.
  static constexpr std::uint16_t kNoop = 0x0000;
  static constexpr std::uint16_t kResponseBase = 0x0100;
  static constexpr std::size_t kTag = 8;
  static constexpr std::size_t kHeader = 12;  // tag, masked length, masked command
  static constexpr std::size_t kMaskInput = 32;
  static constexpr std::string_view kRetryLabel = "restls-retry";
  static constexpr std::size_t kRetrySlots = 2;
  static constexpr std::size_t kRetryTag = 8;
};

inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxRecordBody = 16384 + 256;
inline constexpr std::size_t kMaxResponses = 255;
// TLS alert bad_record_mac, sent before closing on a record that fails its tag.
inline constexpr std::array<std::uint8_t, 7> kBadRecordMacAlert = {0x15, 0x03, 0x03, 0x00,
                                                                    0x02, 0x02, 0x14};

std::array<std::uint8_t, 32> Secret(std::string_view password);

// One item of a script: the record length (the TLS record's length field) and the responses it
// asks for.
struct ScriptLine {
  std::size_t length;
  std::uint8_t responses;
};

// "L", "L?d" (drawn once, when parsed), "L~d" (drawn per connection), each with an optional
// "<n" suffix; items separated by ",". Lengths are bounded by a record's body.
class Script {
 public:
  static Result<Script> Parse(std::string_view text);
  // This connection's lines.
  std::vector<ScriptLine> Draw() const;
  std::size_t Size() const { return items_.size(); }

 private:
  struct Item {
    std::size_t base, spread;
    bool perConnection;
    std::uint8_t responses;
  };
  std::vector<Item> items_;
};

// The keyed state of one direction.
class Direction {
 public:
  Direction(const std::array<std::uint8_t, 32>& secret, ByteView serverRandom, bool toServer);
  // A record (header included) carrying `data`, `padding` random bytes and `command`; the
  // first record of the client binds `bind` (its Finished) into the tag.
  Bytes Seal(ByteView data, std::size_t padding, std::uint16_t command, ByteView bind = {});
  struct Opened {
    std::span<std::uint8_t> data;
    std::uint16_t command;
  };
  // Opens a record body in place; errors for a short body, a bad tag or a length beyond it.
  Result<Opened> Open(std::span<std::uint8_t> body, ByteView bind = {});
  std::uint64_t Counter() const { return counter_; }

 private:
  std::array<std::uint8_t, 32> Mac(ByteView a, ByteView b, ByteView c, ByteView d) const;
  std::array<std::uint8_t, 32> secret_;
  Bytes prefix_;  // server random ‖ magic
  std::uint64_t counter_ = 0;
};

// The data stream over a finished handshake: writes follow the script, then go at natural
// sizes; a record asking for n responses gets n records back (padded dummies when nothing is
// waiting to be sent).
class Conn final : public constant::Stream {
 public:
  struct Params {
    std::array<std::uint8_t, 32> secret{};
    Bytes serverRandom;
    bool client = true;
    Bytes clientFinished;  // bound into the client's first record (TLS 1.3, 1.2 resumption)
    std::vector<ScriptLine> script;
  };
  Conn(constant::StreamPtr raw, Params p);

  constant::Executor GetExecutor() override { return raw_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override { return raw_->CloseWrite(); }
  void Close() override { raw_->Close(); }
  constant::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { raw_->SetWriteDeadline(t); }
  Stream* Upstream() override { return raw_.get(); }

 private:
  // Seals and writes one record of at most the next scripted length; returns the data taken.
  // The caller holds the write lock.
  Task<Result<std::size_t>> SendRecord(ByteView data);
  // Sends the responses owed; the caller holds the write lock.
  Task<Result<void>> PayOwed();
  // Pays what is owed unless a writer holds the lock: that writer pays before it lets go, so a
  // read never waits for a write blocked on a peer that is itself reading.
  Task<Result<void>> TryPayOwed();

  constant::StreamPtr raw_;
  Direction out_, in_;
  Bytes bindOut_, bindIn_;  // the client's Finished, for its first record only
  std::vector<ScriptLine> script_;
  std::size_t scriptAt_ = 0;
  std::atomic<std::size_t> owed_{0};  // responses the peer asked for and not yet sent
  Bytes pending_;         // plaintext of the last record not yet delivered
  std::size_t pendingAt_ = 0;
  net::AsyncMutex writeMu_;
  bool writeFailed_ = false;
};

// A client's settings, made once by the Shadowsocks outbound from its "restls" plug-in options
// and read only afterwards.
struct ClientConfig {
  std::string host;  // SNI; the site's certificate is checked against it
  std::array<std::uint8_t, 32> secret{};
  bool tls12 = false;  // version-hint "tls12": the site answers with TLS 1.2
  Script script;
  // The client-hello identity; none: Chrome 106.
  std::optional<component::tls::Profile> identity;
  component::ca::TLSConfig roots;  // null: the engine's store
};

// From the plug-in's "host", "password", "version-hint" ("tls12" or "tls13"), "restls-script"
// and the outbound's client fingerprint (empty, "none" or unknown: no identity).
Result<ClientConfig> NewClientConfig(std::string host, std::string_view password,
                                     std::string_view versionHint, std::string_view script,
                                     std::string_view clientFingerprint);

// HMAC-SHA-256 under the secret over the parts in order.
std::array<std::uint8_t, 32> Mac(const std::array<std::uint8_t, 32>& secret,
                                 std::initializer_list<ByteView> parts);
// The TLS 1.3 session id's first half for a ClientHello message (header included).
Result<std::array<std::uint8_t, 16>> HelloBinding(const std::array<std::uint8_t, 32>& secret,
                                                  ByteView hello);

// The groups of a first ClientHello (header included) whose retry shares the session id binds,
// in slot order.
Result<std::vector<std::uint16_t>> RetryGroups(ByteView hello);
// The slot's tag for the share `key` of `group` in a second hello.
std::array<std::uint8_t, Constants::kRetryTag> RetryTag(const std::array<std::uint8_t, 32>& secret,
                                                        std::uint16_t group, ByteView key);

// The handshake with the disguise site through the Restls server, then the data stream. A site
// that does not prove the password gets an ordinary finished handshake and no proxy byte; the
// call then fails. The connection is closed on failure.
Task<Result<constant::StreamPtr>> NewRestls(const context::Context& ctx, constant::StreamPtr conn,
                                            const ClientConfig& cfg);

}  // namespace veyra::transport::restls

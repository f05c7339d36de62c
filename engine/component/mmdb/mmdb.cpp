/*
 * Opens MaxMind-format databases and answers which codes or which autonomous system an address
 * belongs to. Each of the two shared readers sits in a Slot, which opens its file on first use and
 * again after a reload. The free lookup functions go through a per-thread snapshot, so they take
 * the slot's lock only when that snapshot is out of date. A file that can't be opened gives a
 * reader without a database, whose lookups return empty results until a reload.
 */
#include "engine/component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/common/errors/gofmt.h"
#include "engine/common/once/once.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace veyra::component::mmdb {

// Owns one open database. Copying is forbidden because two copies would close the same mapping
// twice; the zeroed `db_` lets the destructor run on an object that was never opened.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { MMDB_close(&db_); }

  MMDB_s db_{};
  std::string type_;
};

namespace {

using Entry = MMDB_entry_s;

// The record of the address; nullopt when there is none or the lookup failed.
std::optional<Entry> Find(const Database& d, std::span<const std::uint8_t> ip) {
  // The length picks the family: 4 bytes are IPv4, 16 are IPv6, anything else has no record. The
  // bytes are copied as they are, so they must be in network order.
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, ip.data(), 16);
  } else {
    return std::nullopt;
  }
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s r =
      MMDB_lookup_sockaddr(&d.db_, reinterpret_cast<const sockaddr*>(&ss), &mmdbError);
  if (mmdbError != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
  return r.entry;
}

// The value at `path` (a null-terminated list of keys or indexes) when it is of `type`.
std::optional<MMDB_entry_data_s> Value(Entry& e, const char* const* path, std::uint32_t type) {
  MMDB_entry_data_s data{};
  // A value of another type counts as missing, so callers may read the union member that belongs
  // to `type`.
  if (MMDB_aget_value(&e, &data, path) != MMDB_SUCCESS || !data.has_data || data.type != type)
    return std::nullopt;
  return data;
}

// The string points into the mapped file and has no terminating null, so its length must come from
// `data_size`.
std::string Text(const MMDB_entry_data_s& d) { return std::string(d.utf8_string, d.data_size); }

// One lazily opened reader. `cur` and `gen` change together under `mu`, so a caller gets a reader
// with the generation that belongs to it: 0 before the first open, 1 after it, 2 after a reload.
template <class R>
struct Slot {
  once::Once guard;
  std::mutex mu;
  std::shared_ptr<const R> cur;
  std::atomic<std::uint64_t> gen{0};

  template <class OpenFn>
  std::shared_ptr<const R> Get(OpenFn open, std::uint64_t* seen = nullptr) {
    // The file is opened before `mu` is taken, so the lock is held only for the swap.
    guard.Do([&] {
      auto r = open();
      std::lock_guard lock(mu);
      cur = std::move(r);
      gen.fetch_add(1, std::memory_order_acq_rel);
    });
    std::lock_guard lock(mu);
    if (seen) *seen = gen.load(std::memory_order_acquire);
    return cur;
  }
  // True only when an open has finished and its reader reports itself unavailable. Before the
  // first open, or after a reset not yet followed by one, the next Get opens the file anyway.
  bool Unavailable() {
    std::lock_guard lock(mu);
    return guard.Done() && cur && !cur->Available();
  }
};

Slot<IPReader>& IPSlot() {
  static Slot<IPReader> s;
  return s;
}
Slot<ASNReader>& ASNSlot() {
  static Slot<ASNReader> s;
  return s;
}

std::shared_ptr<const IPReader> OpenIP() {
  std::string path = constant::MMDB();
  log::Infoln("Load MMDB file: %s", path);
  auto db = Open(path);
  if (!db) {
    log::Errorln("Can't load MMDB: %s", db.error().Message());
    // Never null, because Local dereferences what the slot holds.
    return std::make_shared<IPReader>(nullptr);
  }
  return std::make_shared<IPReader>(std::move(*db));
}

std::shared_ptr<const ASNReader> OpenASN() {
  std::string path = constant::ASN();
  log::Infoln("Load ASN file: %s", path);
  auto db = Open(path);
  if (!db) {
    log::Errorln("Can't load ASN: %s", db.error().Message());
    return std::make_shared<ASNReader>(nullptr);
  }
  return std::make_shared<ASNReader>(std::move(*db));
}

// The thread's last snapshot, refreshed when the slot opened a file since.
template <class R, class OpenFn>
const R& Local(Slot<R>& slot, OpenFn open) {
  struct Seen {
    std::uint64_t gen = 0;
    std::shared_ptr<const R> r;
  };
  // One snapshot per thread and reader type, which fits because each type has a single slot. The
  // returned reference stays valid until this thread's next call for that type, even if another
  // thread reloads meanwhile.
  thread_local Seen seen;
  // A reset shows as a guard that is not done. If another thread has already reopened the file,
  // the guard is done again and only the generation tells: 1 seen here against 2 in the slot.
  if (!seen.r || !slot.guard.Done() || seen.gen != slot.gen.load(std::memory_order_acquire))
    seen.r = slot.Get(open, &seen.gen);
  return *seen.r;
}

}  // namespace

Result<std::shared_ptr<const Database>> Open(const std::string& path) {
  auto d = std::make_shared<Database>();
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &d->db_);
  if (status != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) why += Sprintf(": %s", std::strerror(errno));
    // MMDB_open leaves nothing to close on failure.
    d->db_ = MMDB_s{};
    return Unexpected(Errorf("%s: %s", path, why));
  }
  if (d->db_.metadata.database_type) d->type_ = d->db_.metadata.database_type;
  return std::shared_ptr<const Database>(std::move(d));
}

// Tests only that the library can open the file; a database type the readers don't support passes
// too.
bool Verify(const std::string& path) { return Open(path).has_value(); }

IPReader::IPReader(std::shared_ptr<const Database> db) : db_(std::move(db)) {
  static std::atomic<std::uint64_t> serials{0};
  // Serials start at 1, so a thread's fresh memo with serial 0 matches no reader.
  serial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!db_) return;
  if (db_->type_ == "sing-geoip")
    type_ = DatabaseType::Sing;
  else if (db_->type_ == "Nimb-geoip0")
    type_ = DatabaseType::Nimb;
}

std::vector<std::string> IPReader::LookupCode(std::span<const std::uint8_t> ip) const {
  if (!db_) return {};
  auto e = Find(*db_, ip);
  if (!e) return {};
  // Many networks share one record (a country database holds a few hundred), so each thread
  // remembers the codes of the records it decoded, up to a bound.
  struct Memo {
    std::uint64_t serial = 0;
    std::unordered_map<std::uint32_t, std::vector<std::string>> codes;
  };
  thread_local Memo memo;
  // Offsets mean something only within one file, so a different reader empties the memo. A serial
  // is compared rather than the reader's address, which a later reader could reuse.
  if (memo.serial != serial_) {
    memo.codes.clear();
    memo.serial = serial_;
  }
  if (auto it = memo.codes.find(e->offset); it != memo.codes.end()) return it->second;
  auto codes = Decode(*e);
  // The whole memo is dropped at 4096 records rather than single entries, which needs no record of
  // their age.
  if (memo.codes.size() >= 4096) memo.codes.clear();
  memo.codes.emplace(e->offset, codes);
  return codes;
}

std::vector<std::string> IPReader::Decode(MMDB_entry_s& entry) const {
  auto* e = &entry;
  // An empty path selects the record itself, for databases whose record is not a map.
  static const char* const kRoot[] = {nullptr};
  switch (type_) {
    case DatabaseType::MaxMind: {
      static const char* const kPath[] = {"country", "iso_code", nullptr};
      auto v = Value(*e, kPath, MMDB_DATA_TYPE_UTF8_STRING);
      if (!v || v->data_size == 0) return {};
      std::string code = Text(*v);
      // Only ASCII capitals are changed, so "US" becomes "us"; the other two layouts return their
      // texts as stored.
      for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return {std::move(code)};
    }
    case DatabaseType::Sing: {
      auto v = Value(*e, kRoot, MMDB_DATA_TYPE_UTF8_STRING);
      if (!v || v->data_size == 0) return {};
      return {Text(*v)};
    }
    case DatabaseType::Nimb: {
      // Read without Value because two types are accepted here: a single text or an array of them.
      MMDB_entry_data_s root{};
      if (MMDB_aget_value(&*e, &root, kRoot) != MMDB_SUCCESS || !root.has_data) return {};
      if (root.type == MMDB_DATA_TYPE_UTF8_STRING) return {Text(root)};
      // Each item takes at least a byte: a count beyond the data section is a lie.
      if (root.type != MMDB_DATA_TYPE_ARRAY || root.data_size > db_->db_.data_section_size)
        return {};
      // Items that are not texts are left out.
      std::vector<std::string> codes;
      for (std::uint32_t i = 0; i < root.data_size; ++i) {
        // The library takes array indexes as decimal text, and `index` must outlive the path that
        // points into it.
        std::string index = std::to_string(i);
        const char* const path[] = {index.c_str(), nullptr};
        if (auto v = Value(*e, path, MMDB_DATA_TYPE_UTF8_STRING)) codes.push_back(Text(*v));
      }
      return codes;
    }
  }
  return {};
}

ASNReader::ASNReader(std::shared_ptr<const Database> db) : db_(std::move(db)) {}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const std::uint8_t> ip) const {
  if (!db_) return {};
  const std::string& type = db_->type_;
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    auto e = Find(*db_, ip);
    // An address without a record gives number "0" in this layout but an empty text in the ipinfo
    // one.
    if (!e) return {"0", ""};
    static const char* const kNum[] = {"autonomous_system_number", nullptr};
    static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
    std::uint32_t number = 0;
    MMDB_entry_data_s d{};
    // Either integer width is accepted; a missing key or another type leaves the number at 0.
    if (MMDB_aget_value(&*e, &d, kNum) == MMDB_SUCCESS && d.has_data) {
      if (d.type == MMDB_DATA_TYPE_UINT32)
        number = d.uint32;
      else if (d.type == MMDB_DATA_TYPE_UINT16)
        number = d.uint16;
    }
    auto org = Value(*e, kOrg, MMDB_DATA_TYPE_UTF8_STRING);
    return {std::to_string(number), org ? Text(*org) : std::string()};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    auto e = Find(*db_, ip);
    if (!e) return {};
    static const char* const kAsn[] = {"asn", nullptr};
    static const char* const kName[] = {"name", nullptr};
    auto asn = Value(*e, kAsn, MMDB_DATA_TYPE_UTF8_STRING);
    auto name = Value(*e, kName, MMDB_DATA_TYPE_UTF8_STRING);
    // A number text shorter than its "AS" prefix gives an empty number.
    std::string number = asn && asn->data_size >= 2 ? Text(*asn).substr(2) : std::string();
    return {std::move(number), name ? Text(*name) : std::string()};
  }
  log::Warnln("Unsupported ASN type: %s", type);
  return {};
}

std::shared_ptr<const IPReader> IPInstance() { return IPSlot().Get(OpenIP); }
std::shared_ptr<const ASNReader> ASNInstance() { return ASNSlot().Get(OpenASN); }
// Opens nothing itself: the next caller that needs the reader does, and reads the path afresh.
// Readers already handed out keep their database open.
void ReloadIP() { IPSlot().guard.Reset(); }
void ReloadASN() { ASNSlot().guard.Reset(); }
void ReloadIPIfUnavailable() {
  if (IPSlot().Unavailable()) ReloadIP();
}
void ReloadASNIfUnavailable() {
  if (ASNSlot().Unavailable()) ReloadASN();
}

// Uses the same slot as IPInstance, but a thread with a current snapshot avoids its mutex.
std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) {
  return Local(IPSlot(), OpenIP).LookupCode(ip);
}
std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) {
  return Local(ASNSlot(), OpenASN).LookupASN(ip);
}

}  // namespace veyra::component::mmdb

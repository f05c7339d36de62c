// The country and ASN databases (MaxMind DB format). Each is opened once per process on first
// use and again after its Reload; readers are shared snapshots, so a reload never closes a reader
// that a lookup still holds. A file that cannot be opened gives an unavailable reader whose
// lookups are empty, until the next Reload.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"

struct MMDB_entry_s;

namespace veyra::component::mmdb {

// How a country database's records hold their codes, from its database type.
enum class DatabaseType : std::uint8_t {
  MaxMind,  // a map: country -> iso_code
  Sing,     // "sing-geoip": one text
  Nimb,     // "Nimb-geoip0": a text or a list of texts
};

class Database;

class IPReader {
 public:
  // An opened database, or an unavailable reader when `db` is null.
  explicit IPReader(std::shared_ptr<const Database> db);
  bool Available() const { return db_ != nullptr; }
  DatabaseType Type() const { return type_; }
  // The codes of the address given as 4 or 16 bytes in network order: MaxMind codes lower-cased,
  // the others unchanged; empty when there is no record or the record is not of the kind.
  std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) const;

 private:
  std::vector<std::string> Decode(::MMDB_entry_s& e) const;

  std::shared_ptr<const Database> db_;
  DatabaseType type_ = DatabaseType::MaxMind;
  std::uint64_t serial_;  // tells this reader's decoded records apart in the per-thread memo
};

class ASNReader {
 public:
  explicit ASNReader(std::shared_ptr<const Database> db);
  bool Available() const { return db_ != nullptr; }
  // (AS number as decimal text, organisation). GeoLite2-style without a record: ("0", "");
  // another database type: a warning and ("", "").
  std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) const;

 private:
  std::shared_ptr<const Database> db_;
};

// Opens a file of the format (the error names the cause).
Result<std::shared_ptr<const Database>> Open(const std::string& path);
// Whether the file opens as a database of the format.
bool Verify(const std::string& path);

std::shared_ptr<const IPReader> IPInstance();
std::shared_ptr<const ASNReader> ASNInstance();
// The next instance call opens the file again.
void ReloadIP();
void ReloadASN();
// Re-arms only a reader that could not be opened (the geo initialisation after it made sure the
// file is there).
void ReloadIPIfUnavailable();
void ReloadASNIfUnavailable();

// Lookups on the current instances for the hot path: each thread keeps the snapshot it last saw,
// so a lookup touches no shared reference count.
std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip);
std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip);

}  // namespace veyra::component::mmdb

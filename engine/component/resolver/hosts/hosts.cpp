/*
 * Answers name lookups from the system hosts file through an in-memory table. LookupStaticHost
 * locks the cache, lets ReadHosts refresh it if it is stale, and looks the name up in the same
 * normalized form that ParseFile stored. The state sits in one process-wide Cache guarded by its
 * mutex, and the two test hooks change the path and the clock under the same lock.
 */
#include "engine/component/resolver/hosts/hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "engine/common/netip/netip.h"

namespace veyra::component::resolver::hosts {

namespace {

using Clock = std::chrono::steady_clock;

struct byName {  // one name of the file
  std::vector<std::string> addrs;
  std::string canonicalName;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, hosts::byName> byName;
  // The path byName was read from; while it differs from wantPath the table counts as stale.
  std::string path;
  std::string wantPath = "/etc/hosts";
  Clock::time_point expire{};
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  Clock::time_point (*now)() = nullptr;
};

Cache& C() {
  static Cache* c = new Cache();
  return *c;
}

// Reads the clock hook without locking, so the caller must hold mu.
Clock::time_point Now() { return C().now ? C().now() : Clock::now(); }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string AbsDomainName(std::string s) {
  // "example.com" becomes "example.com.", while "localhost" has no dot and stays as it is. The
  // search for a dot comes first, so back() is not called on an empty string.
  if (s.find('.') != std::string::npos && s.back() != '.') s += '.';
  return s;
}

// Lines end at a line feed; a line longer than the 64 KiB buffer ends the reading.
void ParseFile(std::FILE* f, std::unordered_map<std::string, byName>& out) {
  constexpr std::size_t kBuf = 65536;
  std::string buf;
  buf.reserve(kBuf);
  auto handleLine = [&](std::string_view line) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\r' || line[i] == '\t' || line[i] == '\n')) ++i;
      std::size_t j = i;
      while (j < line.size() && !(line[j] == ' ' || line[j] == '\r' || line[j] == '\t' || line[j] == '\n')) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) return;
    auto ip = netip::Addr::Parse(fields[0]);
    if (!ip) return;
    std::string addr = ip->String();
    std::string canonical = AbsDomainName(LowerASCII(fields[1]));
    for (std::size_t k = 1; k < fields.size(); ++k) {
      std::string key = AbsDomainName(LowerASCII(fields[k]));
      auto it = out.find(key);
      if (it != out.end()) {
        // A name found on several lines collects its addresses in file order and keeps the
        // canonical name of its first line.
        it->second.addrs.push_back(addr);
      } else {
        out.emplace(key, byName{{addr}, canonical});
      }
    }
  };
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        handleLine(buf);
        buf.clear();
      } else {
        if (buf.size() >= kBuf) return;
        buf += chunk[i];
      }
    }
  }
  if (!buf.empty()) handleLine(buf);
}

void ReadHosts(Cache& c) {
  auto now = Now();
  // Within 5 seconds of the last check the file is not even looked at, except while the table is
  // empty.
  if (now < c.expire && c.path == c.wantPath && !c.byName.empty()) return;
  struct stat st {};
  bool statOK = stat(c.wantPath.c_str(), &st) == 0;
  std::int64_t mtime = statOK ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
  std::int64_t size = statOK ? static_cast<std::int64_t>(st.st_size) : 0;
  if (statOK && c.path == c.wantPath && c.mtime == mtime && c.size == size) {
    c.expire = now + std::chrono::seconds(5);
    return;
  }
  std::unordered_map<std::string, byName> fresh;
  std::FILE* f = std::fopen(c.wantPath.c_str(), "rb");
  if (!f) {
    // A missing file or a denied one replaces the table with an empty one. Other errors keep the
    // old table and leave expire alone, so the next lookup tries again.
    if (errno != ENOENT && errno != EACCES) return;  // keep the old cache
  } else {
    ParseFile(f, fresh);
    std::fclose(f);
  }
  c.byName = std::move(fresh);
  c.path = c.wantPath;
  c.expire = now + std::chrono::seconds(5);
  c.mtime = mtime;
  c.size = size;
}

}  // namespace

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  auto& c = C();
  std::lock_guard lock(c.mu);
  ReadHosts(c);
  if (c.byName.empty()) return {};
  auto it = c.byName.find(AbsDomainName(LowerASCII(host)));
  if (it == c.byName.end()) return {};
  return {it->second.addrs, it->second.canonicalName};
}

void SetHostsPathForTest(std::string path) {
  auto& c = C();
  std::lock_guard lock(c.mu);
  c.wantPath = std::move(path);
  // Clearing the path as well makes the next lookup read the new file, even if its time and size
  // equal those of the old one.
  c.byName.clear();
  c.path.clear();
  c.expire = {};
  c.mtime = c.size = 0;
}

void SetClockForTest(Clock::time_point (*now)()) {
  std::lock_guard lock(C().mu);
  C().now = now;
}

}  // namespace veyra::component::resolver::hosts

/*
 * Picks the home directory from the environment, keeps it with the remembered geo file names in
 * one mutex-guarded state, and builds paths under it. HomeDir initialises the state on first use,
 * so calls that start from it need no set-up. The mutex is not recursive: a function here must let
 * go of it before calling another that locks. Geo lookups scan the home directory and record the
 * name they find, which the FileName functions return without scanning.
 */
#include "engine/constant/path.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <strings.h>
#include <vector>

#include "engine/common/utils/hash.h"

namespace veyra::constant {

namespace {

struct PathState {
  std::mutex mu;
  std::string homeDir;
  std::string configFile = "config.yaml";
  bool allowUnsafePath = false;
  std::string geoSite = "GeoSite.dat";
  std::string geoIP = "GeoIP.dat";
  std::string mmdb = "geoip.nimbdb";
  std::string asn = "ASN.mmdb";
  bool inited = false;
};

// Allocated once and never freed, so code running during static destruction can still use it.
PathState& State() {
  static PathState* s = new PathState();
  return *s;
}

// Just these spellings are true; null, "yes" and "tRuE" are false.
bool ParseBoolWord(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

void EnsureInit() {
  auto& s = State();
  {
    // The block ends the lock before InitPath takes the same mutex.
    std::lock_guard lock(s.mu);
    if (s.inited) return;
  }
  InitPath();
}

// Relative path from base to target, both clean and absolute; nullopt when impossible.
std::optional<std::string> Rel(const std::string& base, const std::string& target) {
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < p.size()) {
      auto j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  // A rooted and a relative path share no starting point to measure from.
  if (base.empty() || target.empty() || (base[0] == '/') != (target[0] == '/')) return std::nullopt;
  auto b = split(base), t = split(target);
  std::size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  std::string out;
  // One ".." for each base part after the common prefix, then the rest of the target: from /a/b to
  // /a/c/d, k is 1 and the result is "../c/d".
  for (std::size_t i = k; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

// Finds a wanted file in the home directory, ignoring case. The sorted directory order decides
// between several matches, not the order of `wanted`: "GEOIP.DB" beats "country.mmdb", as capitals
// sort first. Without a match it returns the fallback path and leaves the remembered name alone;
// an unreadable directory gives "".
std::string Lookup(const std::vector<std::string>& wanted, std::string* remembered,
                   const std::string& fallback) {
  const std::string home = HomeDir();
  DIR* d = opendir(home.empty() ? "." : home.c_str());
  if (!d) return "";
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string full = JoinPath(home, n);
    struct stat st {};
    // stat follows links, so a link to a directory is skipped too; an entry that stat fails on
    // stays in the list.
    if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    for (const auto& w : wanted) {
      if (strcasecmp(n.c_str(), w.c_str()) == 0) {
        std::lock_guard lock(State().mu);
        *remembered = n;
        return JoinPath(home, n);
      }
    }
  }
  return JoinPath(home, fallback);
}

}  // namespace

// Works on the text alone and never looks at the disk, so links are not followed.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing to remove it vanishes at the root but stays
      // in a relative path: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back("..");
      continue;
    }
    out.push_back(part);
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  // A relative path that cancels out, such as "a/..", becomes ".".
  if (r.empty()) return ".";
  return r;
}

// An absolute `b` still lands under a non-empty `a`: "/h" and "/x" give "/h/x".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

void InitPath() {
  std::string base;
  if (const char* h = std::getenv("HOME"); h && *h) {
    base = h;
  } else if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    base = pw->pw_dir;
  } else {
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) base = buf;
  }
  std::string candidate = JoinPath(JoinPath(base, ".config"), "ravlin");
  std::string home = candidate;
  struct stat st {};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when the directory under .config does not exist; an existing one
  // wins.
  if (stat(candidate.c_str(), &st) != 0 && xdg) home = JoinPath(xdg, "ravlin");
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.homeDir = home;
  s.allowUnsafePath = ParseBoolWord(std::getenv("SKIP_SAFE_PATH_CHECK"));
  s.configFile = "config.yaml";
  s.inited = true;
}

std::string HomeDir() {
  EnsureInit();
  std::lock_guard lock(State().mu);
  return State().homeDir;
}

void SetHomeDir(std::string dir) {
  EnsureInit();
  std::lock_guard lock(State().mu);
  State().homeDir = std::move(dir);
}

std::string ConfigFile() {
  EnsureInit();
  std::lock_guard lock(State().mu);
  return State().configFile;
}

std::string Resolve(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return JoinPath(HomeDir(), path);
}

bool IsSafePath(std::string_view path) {
  EnsureInit();
  {
    std::lock_guard lock(State().mu);
    if (State().allowUnsafePath) return true;
  }
  std::string home = CleanPath(HomeDir());
  // Resolve returns absolute paths uncleaned, so their ".." parts reach Rel and are refused: with
  // home /h, "/h/a/../b" fails, while relative "a/../b" is first cleaned to /h/b and passes.
  auto rel = Rel(home, Resolve(path));
  return rel && rel->find("..") == std::string::npos;
}

std::string GetPathByHash(std::string_view dir, std::string_view data) {
  return JoinPath(JoinPath(HomeDir(), dir), utils::MD5Hex(data));
}

std::string GetAssetLocation(std::string_view file) { return JoinPath(HomeDir(), file); }

std::string Cache() { return JoinPath(HomeDir(), "cache.db"); }

std::string MMDB() {
  EnsureInit();
  return Lookup({"Country.mmdb", "geoip.db", "geoip.nimbdb"}, &State().mmdb, "geoip.nimbdb");
}

std::string ASN() {
  EnsureInit();
  // Unlike the other lookups, falls back to the last remembered name; read here, before Lookup
  // takes the lock.
  std::string fallback = ASNFileName();
  return Lookup({"ASN.mmdb"}, &State().asn, fallback);
}

std::string GeoIP() {
  EnsureInit();
  return Lookup({"GeoIP.dat"}, &State().geoIP, "GeoIP.dat");
}

std::string GeoSite() {
  EnsureInit();
  return Lookup({"GeoSite.dat"}, &State().geoSite, "GeoSite.dat");
}

// Returns a copy made under the lock, as a lookup on another thread may rewrite the field.
#define VEYRA_REMEMBERED(fn, field)    \
  std::string fn() {                   \
    std::lock_guard lock(State().mu); \
    return State().field;              \
  }
VEYRA_REMEMBERED(MMDBFileName, mmdb)
VEYRA_REMEMBERED(GeoIPFileName, geoIP)
VEYRA_REMEMBERED(GeoSiteFileName, geoSite)
VEYRA_REMEMBERED(ASNFileName, asn)
#undef VEYRA_REMEMBERED

void ResetGeoFileNames() {
  std::lock_guard lock(State().mu);
  State().geoSite = "GeoSite.dat";
  State().geoIP = "GeoIP.dat";
  State().mmdb = "geoip.nimbdb";
  State().asn = "ASN.mmdb";
}

}  // namespace veyra::constant

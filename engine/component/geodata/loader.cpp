/*
 * Finds the site or IP list filed under one code in a protobuf geo file and returns it as a shared
 * immutable vector. Loader forwards each call to the implementation that a named creator in a
 * mutex-guarded registry built. One implementation reads and decodes the whole file at each call.
 * The other lets ScanEntry hop from entry to entry and decodes just the match, falling back to the
 * full decode when the bytes are not laid out as the scan expects, and it caches what it found.
 * Both compare codes without regard to ASCII case and take the first matching entry.
 */
#include "engine/component/geodata/loader.h"

#include <google/protobuf/stubs/logging.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "engine/common/errors/gofmt.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace veyra::component::geodata {

namespace {

// Entry codes are ASCII; other bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes a copy and folds A-Z in place, so the caller's string is untouched; used for the path part
// of the cache key.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// `path` is what gets opened, while `name` only appears in the error text, so messages show the
// file as the caller wrote it rather than the resolved path.
Result<std::string> ReadWhole(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Unexpected(
        Errorf("failed to open file: %s, base error: %s", name, std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return Unexpected(
        Errorf("failed to open file: %s, base error: %s", name, std::strerror(errno)));
  return data;
}

// A bad file is an error value here; the library's own lines to stderr would only repeat it.
template <class M>
bool Parse(M& m, std::string_view content) {
  google::protobuf::LogSilencer quiet;
  // The size test must come before the cast: ParseFromArray takes an int, and a longer buffer
  // would reach it with a wrong length. An oversized buffer thus counts as a parse failure.
  return content.size() <= static_cast<std::size_t>(INT32_MAX) &&
         m.ParseFromArray(content.data(), static_cast<int>(content.size()));
}

// Decodes every entry of the file into memory, so the cost grows with the whole file and not with
// the list that is wanted.
template <class List>
Result<List> DecodeList(std::string_view content) {
  List list;
  if (!Parse(list, content))
    return Unexpected(Errorf("cannot parse invalid wire-format data of %s", list.GetTypeName()));
  return list;
}

// Moves the elements out of the entry instead of copying them, which leaves the entry's own field
// holding moved-from values. Call it just on an entry that is about to be dropped. The two
// overloads also give Load its pointer type through decltype.
SiteListPtr Take(router::GeoSite& e) {
  auto* r = e.mutable_domain();
  return std::make_shared<const SiteList>(std::make_move_iterator(r->begin()),
                                          std::make_move_iterator(r->end()));
}
IPListPtr Take(router::GeoIP& e) {
  auto* r = e.mutable_cidr();
  return std::make_shared<const IPList>(std::make_move_iterator(r->begin()),
                                        std::make_move_iterator(r->end()));
}

// The pointer refers into `list` and dies with it, so callers must Take the entry while the list
// is still alive. With duplicate codes the first entry wins; null means there is no match.
template <class List>
auto* FirstMatch(List& list, std::string_view code) {
  for (auto& e : *list.mutable_entry())
    if (EqualFold(e.country_code(), code)) return &e;
  // The cast gives this null the same pointer type as `&e` above; a plain nullptr would break the
  // deduction of the return type.
  return static_cast<std::remove_reference_t<decltype(list.mutable_entry()->at(0))>*>(nullptr);
}

// Keeps no state: the path variants read the file again at each call and hand the bytes to the
// byte variants, so a changed file is seen at the next load.
class StandardLoader final : public LoaderImplementation {
 public:
  Result<SiteListPtr> LoadSiteByPath(const std::string& file, std::string_view code) override {
    auto data = ReadWhole(constant::Resolve(file), file);
    if (!data) return Unexpected(data.error());
    return LoadSiteByBytes(*data, code);
  }
  Result<SiteListPtr> LoadSiteByBytes(std::string_view content, std::string_view code) override {
    auto list = DecodeList<router::GeoSiteList>(content);
    if (!list) return Unexpected(list.error());
    // The decoded list is local, but Take has moved the wanted elements into a vector of their
    // own, so the result outlives it.
    if (auto* e = FirstMatch(*list, code)) return Take(*e);
    return Unexpected(Errorf("list %s not found", code));
  }
  Result<IPListPtr> LoadIPByPath(const std::string& file, std::string_view code) override {
    auto data = ReadWhole(constant::Resolve(file), file);
    if (!data) return Unexpected(data.error());
    return LoadIPByBytes(*data, code);
  }
  Result<IPListPtr> LoadIPByBytes(std::string_view content, std::string_view code) override {
    auto list = DecodeList<router::GeoIPList>(content);
    if (!list) return Unexpected(list.error());
    if (auto* e = FirstMatch(*list, code)) return Take(*e);
    return Unexpected(Errorf("country %s not found", code));
  }
};

// The five scan errors are built on first use and told apart with Is. This one is a final answer
// for Load; the other four send it to the full decode.
const Error& ErrCodeNotFound() {
  static const Error e = Error::New("code not found");
  return e;
}
const Error& ErrInvalidFile() {
  static const Error e = Error::New("invalid geodata file");
  return e;
}
const Error& ErrInvalidVarint() {
  static const Error e = Error::New("invalid geodata varint length");
  return e;
}
const Error& ErrReadBytes() {
  static const Error e = Error::New("failed to read bytes");
  return e;
}
const Error& ErrReadLength() {
  static const Error e = Error::New("failed to read expected length of bytes");
  return e;
}

// Whether the scan found the file in another shape than it expects.
bool NotInShape(const Error& e) {
  // ErrCodeNotFound is left out on purpose: a scan that reached the end has answered the question,
  // and a full decode would cost memory for nothing.
  return e.Is(ErrInvalidFile()) || e.Is(ErrInvalidVarint()) || e.Is(ErrReadBytes()) ||
         e.Is(ErrReadLength());
}

// Works on a seekable file, which is why the two byte variants just return an error. The caches
// have no lock and nothing is ever evicted from them, so a list lives at least as long as the
// loader.
class MemConservativeLoader final : public LoaderImplementation {
 public:
  Result<SiteListPtr> LoadSiteByPath(const std::string& file, std::string_view code) override {
    auto r = Load<router::GeoSite, router::GeoSiteList>(file, code, geositecache_, "geosite",
                                                        "list %s%s%s");
    // Has to follow Load rather than sit inside it: only after Load has returned are its buffers,
    // the decoded entry and any full list freed and ready to be given back.
    Trim();
    return r;
  }
  Result<SiteListPtr> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Unexpected("memConservative do not support LoadSiteByBytes");
  }
  Result<IPListPtr> LoadIPByPath(const std::string& file, std::string_view code) override {
    auto r = Load<router::GeoIP, router::GeoIPList>(file, code, geoipcache_, "geoip",
                                                    "country code %s%s%s");
    Trim();
    return r;
  }
  Result<IPListPtr> LoadIPByBytes(std::string_view, std::string_view) override {
    return Unexpected("memConservative do not support LoadIPByBytes");
  }

 private:
  // The point of this loader is a low peak: what a load freed goes back to the system at once.
  static void Trim() { ::malloc_trim(0); }

  // Tries the cache, then the scan, then the full decode. Only a successful load is cached, so a
  // failed one is tried again at the next call. `notFound` is a format with three slots: code,
  // text and file.
  template <class Entry, class List, class Ptr = decltype(Take(std::declval<Entry&>()))>
  Result<Ptr> Load(const std::string& file, std::string_view code,
                   std::unordered_map<std::string, Ptr>& cache, std::string_view kind,
                   std::string_view notFound) {
    std::string path = constant::Resolve(file);
    std::string key =
        Lower(constant::JoinPath(constant::HomeDir(), file)) + ":" + std::string(code);
    // A hit returns before the file is opened, so later changes on disk go unseen by this loader.
    // The code is in the key as given, so a hit needs the same spelling of it.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto wrap = [&](const Error& e) {
      return Unexpected(
          Errorf("failed to decode geodata file: %s, base error: %s", file, e.Message()));
    };
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f)
      return wrap(Errorf("failed to open file: %s, base error: %s", path, std::strerror(errno)));
    auto bytes = ScanEntry(f, code);
    // Closed before the result is looked at, so none of the returns below has to care about the
    // handle.
    std::fclose(f);
    if (bytes) {
      Entry e;
      if (!Parse(e, *bytes))
        return wrap(Errorf("cannot parse invalid wire-format data of %s", e.GetTypeName()));
      // The parsed entry has its own copy of the data, so the raw bytes are freed before Take
      // allocates the vector; this keeps the peak down.
      bytes->clear();
      bytes->shrink_to_fit();
      return cache.emplace(std::move(key), Take(e)).first->second;
    }
    if (bytes.error().Is(ErrCodeNotFound()))
      return wrap(Errorf(std::string(notFound), code, " not found in ", file));
    if (!NotInShape(bytes.error())) return wrap(bytes.error());
    log::Warnln("failed to decode %s file: %s%s", kind, file,
                ", fallback to the original ReadFile method");
    auto data = ReadWhole(path, file);
    if (!data) return wrap(data.error());
    auto list = DecodeList<List>(*data);
    if (!list) return wrap(list.error());
    // Same reason as above, with more at stake: here the buffer is the whole file.
    data->clear();
    data->shrink_to_fit();
    for (auto& e : *list->mutable_entry())
      if (EqualFold(e.country_code(), code))
        return cache.emplace(std::move(key), Take(e)).first->second;
    return wrap(Errorf(std::string(notFound), code, " not found in ", file));
  }

  // GeoIPCache and GeoSiteCache: the decoded lists of the entries, by key.
  std::unordered_map<std::string, IPListPtr> geoipcache_;
  std::unordered_map<std::string, SiteListPtr> geositecache_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderCreator> creators = {
      {"standard", [] { return std::make_unique<StandardLoader>(); }},
      {"memconservative", [] { return std::make_unique<MemConservativeLoader>(); }},
  };
};
// A function-local static is built on first use, so a creator can be registered even during the
// static initialisation of another source file.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// One byte; the end of the file means the scan found nothing.
Result<std::uint8_t> ReadByte(std::FILE* f) {
  int c = std::fgetc(f);
  if (c == EOF) return Unexpected(std::ferror(f) ? ErrReadBytes() : ErrCodeNotFound());
  return static_cast<std::uint8_t>(c);
}

// A varint and how many bytes it took; lengths past 2^31 are not a list file's.
Result<std::pair<std::uint64_t, int>> ReadVarint(std::FILE* f) {
  // Each byte carries seven bits, lowest group first, and a set high bit means more follow. Bytes
  // 0xAC 0x02 give 44 + (2 << 7) = 300 and a count of 2.
  std::uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    int c = std::fgetc(f);
    if (c == EOF) return Unexpected(std::ferror(f) ? ErrInvalidVarint() : ErrCodeNotFound());
    v |= static_cast<std::uint64_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) {
      // Five bytes can carry up to 35 bits, so the value still needs this cap; it keeps the later
      // casts to long and the string sizes in range.
      if (v > INT32_MAX) return Unexpected(ErrInvalidVarint());
      return std::pair{v, i + 1};
    }
  }
  return Unexpected(ErrInvalidVarint());
}

}  // namespace

Result<SiteListPtr> Loader::LoadGeoSite(std::string_view code) {
  return LoadSiteByPath(constant::GeoSiteFileName(), code);
}
Result<IPListPtr> Loader::LoadGeoIP(std::string_view code) {
  return LoadIPByPath(constant::GeoIPFileName(), code);
}

// Registering a name again replaces its creator; loaders that were already made keep their
// implementation.
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderCreator creator) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.creators[name] = std::move(creator);
}

// Names match exactly, including case. The creator runs while the registry lock is held, so it
// must not call this function or the registering one, or it would deadlock.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.creators.find(name);
  if (it == r.creators.end()) return Unexpected(Errorf("unable to locate GeoData loader %s", name));
  return std::make_unique<Loader>(it->second());
}

// `f` must stand at the start of an entry, normally the start of the file. The caller keeps
// ownership and closes it; the position afterwards depends on where the scan stopped.
Result<std::string> ScanEntry(std::FILE* f, std::string_view code) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return Unexpected(ErrReadBytes());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Bytes between the current position and the size taken at the start. A failed ftell or a
  // position past the end gives 0, so any nonzero length is then refused.
  auto left = [&]() -> std::uint64_t {
    long at = std::ftell(f);
    return at < 0 || static_cast<std::uint64_t>(at) > size ? 0
                                                           : size - static_cast<std::uint64_t>(at);
  };
  std::string name;
  for (;;) {
    auto tag = ReadByte(f);
    if (!tag) return Unexpected(tag.error());
    // 10 is (1 << 3) | 2, the protobuf tag of field 1 with a length-delimited value. Both the
    // entry in the list and the code in the entry must begin with it.
    if (*tag != 10) return Unexpected(ErrInvalidFile());
    auto entry = ReadVarint(f);
    if (!entry) return Unexpected(entry.error());
    const std::uint64_t entryLen = entry->first;
    // The entry must fit in the rest of the file.
    if (entryLen > left()) return Unexpected(ErrReadLength());
    auto codeTag = ReadByte(f);
    if (!codeTag) return Unexpected(codeTag.error());
    if (*codeTag != 10) return Unexpected(ErrInvalidFile());
    auto codeLen = ReadVarint(f);
    if (!codeLen) return Unexpected(codeLen.error());
    // Bytes of the entry consumed once the code is read: its tag, its length varint and its text.
    // For "cn" that is 1 + 1 + 2 = 4.
    const std::uint64_t head = codeLen->first + static_cast<std::uint64_t>(codeLen->second) + 1;
    // Checked before the resize below, so a false length cannot cause an allocation larger than
    // the file could fill.
    if (head > entryLen || codeLen->first > left()) return Unexpected(ErrReadLength());
    name.resize(codeLen->first);
    if (!name.empty() && std::fread(name.data(), 1, name.size(), f) != name.size())
      return Unexpected(std::ferror(f) ? ErrReadBytes() : ErrReadLength());
    if (EqualFold(name, code)) {
      // Goes back over the code to the start of the entry's body, because the caller parses these
      // bytes as one complete message, code included.
      if (std::fseek(f, -static_cast<long>(head), SEEK_CUR) != 0) return Unexpected(ErrReadBytes());
      std::string out(entryLen, '\0');
      if (!out.empty() && std::fread(out.data(), 1, out.size(), f) != out.size())
        return Unexpected(std::ferror(f) ? ErrReadBytes() : ErrReadLength());
      return out;
    }
    // Skips the rest of a non-matching entry. With entryLen 30 and head 4 it moves 26 bytes on, to
    // the tag of the next entry or the end of the file, where ReadByte reports the code as not
    // found.
    if (std::fseek(f, static_cast<long>(entryLen - head), SEEK_CUR) != 0)
      return Unexpected(ErrReadBytes());
  }
}

}  // namespace veyra::component::geodata

// One HTTP vehicle Read answered by a hostile server: the bytes after the first come back over an
// in-memory pipe, after the request head. The first byte picks the previous hash, the entity-tag
// switch and the size limit.
#include <cstdlib>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/resource/etag.h"
#include "engine/component/resource/vehicle.h"

using namespace veyra;
using constant::Task;

namespace {

class OneTag final : public component::resource::ETagStore {
 public:
  component::resource::EtagWithHash GetETagWithHash(const std::string&) override {
    return {utils::MakeHash("kept"), "\"t\"", {}};
  }
  void SetETagWithHash(const std::string&, const component::resource::EtagWithHash&) override {}
};

Task<void> Answer(std::unique_ptr<net::PipeEnd> s, std::string raw) {
  std::string got;
  std::byte buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await s->Read(buf);
    if (!n) co_return;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_await s->Write(std::as_bytes(std::span(raw.data(), raw.size())));
  s->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool once = [] {
    component::resource::SetETagStore(std::make_shared<OneTag>());
    return true;
  }();
  (void)once;
  const std::uint8_t mode = data[0];
  std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  component::resource::SetETag(mode & 1);
  component::http::SetInnerDialer(
      [&raw](const std::string&, const std::string&) -> Result<constant::StreamPtr> {
        auto [mine, theirs] = net::Pipe(runtime::Runtime::Default().NewStrand());
        auto ex = theirs->GetExecutor();
        runtime::Spawn(ex, Answer(std::move(theirs), raw), "fuzz answer");
        return constant::StreamPtr(std::move(mine));
      });
  auto prev = mode & 2 ? utils::MakeHash("kept") : utils::HashType{};
  std::int64_t limit = (mode >> 2) & 7;
  component::resource::HTTPVehicle v("http://fuzz.example/p", "/nonexistent/p", "", {},
                                     std::chrono::seconds(5), limit * 3);
  auto r = runtime::RunSync(v.Read(context::Context::Background(), prev));
  if (r && r->Content && limit > 0 && r->Content->size() > std::size_t(limit * 3)) std::abort();
  // No bytes only for a 304 answer to a conditional request, which keeps the previous hash.
  if (r && !r->Content && !(r->Hash == prev && prev.IsValid())) std::abort();
  component::http::SetInnerDialer(nullptr);
  return 0;
}

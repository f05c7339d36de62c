// The two headers of a subscription download, as any server may send them: the usage header
// never fails and a later piece wins; a file name read from "content-disposition" reads back
// the same when written again as a quoted "filename".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/model/profile.h"

using namespace veyra::app::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  SubscriptionInfo info = subscriptionInfoFromHeader(in);
  (void)info.ToString();
  if (subscriptionInfoFromHeader(std::string(in) + "; upload=7").upload != 7) std::abort();

  auto name = fileNameFromContentDisposition(in);
  if (name && *name) {
    std::string quoted = "attachment; filename=\"";
    for (char c : **name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    auto again = fileNameFromContentDisposition(quoted);
    if (!again || !*again || **again != **name) std::abort();
  }
  return 0;
}

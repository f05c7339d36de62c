// The diagnosis pages: releasing free memory, and the process's memory as the system and the
// allocator report it.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/hub/route/router.h"

namespace veyra::hub::route {

namespace {

Response text(std::string body, const std::string& type = "text/plain; charset=utf-8") {
  Response r;
  r.contentType = type;
  r.body = std::move(body);
  return r;
}

std::string allocatorReport() {
  char* buf = nullptr;
  std::size_t size = 0;
  // The stream allocates and grows buf itself. Both buf and size are dependable only after fclose,
  // so the string is built after it, and the buffer then has to be released with free.
  FILE* f = ::open_memstream(&buf, &size);
  if (!f) return "";
  ::malloc_info(0, f);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

}  // namespace

Response Debug(Request& req, const std::string& rest) {
  // Comes before the GET test because this page takes PUT.
  if (rest == "/gc") {
    if (req.method != "PUT") return ErrorResponse(405, "Method Not Allowed");
    ::malloc_trim(0);
    Response r;
    r.status = 200;
    return r;
  }
  if (req.method != "GET") return ErrorResponse(404, "Resource not found");
  if (rest.empty() || rest == "/")
    return text(
        "status: the process status as the kernel reports it\n"
        "malloc: the allocator's arenas and free lists\n");
  if (rest == "/status") {
    // The kernel produces this file as it is read and reports no useful size for it, so it is
    // copied until the end of the stream.
    std::ifstream in("/proc/self/status");
    std::ostringstream ss;
    ss << in.rdbuf();
    return text(ss.str());
  }
  if (rest == "/malloc") return text(allocatorReport(), "application/xml");
  return ErrorResponse(404, "Resource not found");
}

}  // namespace veyra::hub::route

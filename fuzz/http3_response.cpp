// HTTP/3 bytes from a server into the client binding: the server's control stream, its QPACK
// encoder stream and the response on the first request stream, as nghttp3 parses them for
// the binding's callbacks. Input: a control length byte, an encoder length byte, then the
// control bytes, the encoder bytes and the response bytes.
#include <boost/asio/io_context.hpp>

#include "engine/common/net/http3/conn.h"

using namespace veyra::net::http3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  if (size < 2) return 0;
  const std::size_t ctrl = std::min<std::size_t>(data[0], size - 2);
  const std::size_t qenc = std::min<std::size_t>(data[1], size - 2 - ctrl);
  const std::uint8_t* p = data + 2;
  auto c = std::make_shared<ConnState>(nullptr, io.get_executor(), Settings{}, false);
  if (!c->Create() || !c->Bind(2, 6, 10)) return 0;
  auto s = c->AddStream(0);
  s->endBody = true;
  const auto nv = MakeNv({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"},
                          {":path", "/"}});
  if (nghttp3_conn_submit_request(c->h3, 0, nv.data(), nv.size(), nullptr, nullptr) != 0)
    return 0;
  // What the binding would hand to QUIC; here it is dropped.
  auto drain = [&] {
    for (int i = 0; i < 64 && !c->dead; ++i) {
      std::int64_t id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      const nghttp3_ssize n = nghttp3_conn_writev_stream(c->h3, &id, &fin, vec, 16);
      if (n < 0 || id < 0) return;
      const std::uint64_t len = nghttp3_vec_len(vec, static_cast<std::size_t>(n));
      if (nghttp3_conn_add_write_offset(c->h3, id, len) != 0) return;
      if (nghttp3_conn_add_ack_offset(c->h3, id, len) != 0) return;
    }
  };
  drain();
  if (c->Feed(3, {p, ctrl}, false) && c->Feed(7, {p + ctrl, qenc}, false))
    (void)c->Feed(0, {p + ctrl + qenc, size - 2 - ctrl - qenc}, true);
  drain();
  // The head and body as a reader would see them.
  volatile std::size_t seen = s->resp.Headers.size() + s->in.size() - s->inOff;
  (void)seen;
  return 0;
}

/*
 * Builds the carrier of one connection from a fresh id, the caller's metadata and the stream,
 * which NewBufferedConn takes over; NewConnContext puts it on the heap.
 */
#include "engine/context/conn_context.h"

namespace veyra::context {

ConnContext::ConnContext(constant::StreamPtr conn, constant::MetadataPtr metadata)
    : id_(utils::NewUUIDV4()),
      metadata_(std::move(metadata)),
      conn_(net::NewBufferedConn(std::move(conn))) {}

std::unique_ptr<ConnContext> NewConnContext(constant::StreamPtr conn,
                                            constant::MetadataPtr metadata) {
  return std::make_unique<ConnContext>(std::move(conn), std::move(metadata));
}

}  // namespace veyra::context

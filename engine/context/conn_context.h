// The carrier of one inbound TCP connection on its way through the tunnel.
#pragma once

#include <memory>

#include "engine/common/net/buffered_conn.h"
#include "engine/common/utils/uuid.h"
#include "engine/constant/adapters.h"

namespace veyra::context {

class ConnContext {
 public:
  // The stream is wrapped in a BufferedConn so the tunnel and the sniffer can peek.
  ConnContext(constant::StreamPtr conn, constant::MetadataPtr metadata);

  const utils::UUID& ID() const { return id_; }
  const constant::MetadataPtr& Metadata() const { return metadata_; }
  net::BufferedConn& Conn() { return *conn_; }
  // Hands the connection on (to the relay's owner); the context keeps its id and record.
  std::unique_ptr<net::BufferedConn> TakeConn() { return std::move(conn_); }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::unique_ptr<net::BufferedConn> conn_;
};

std::unique_ptr<ConnContext> NewConnContext(constant::StreamPtr conn,
                                            constant::MetadataPtr metadata);

}  // namespace veyra::context

// TLS client settings over the engine's trust store (the system's roots).
#pragma once

#include <memory>

#include "engine/common/errors/error.h"

namespace boost::asio::ssl {
class context;
}

namespace veyra::component::ca {

struct Option {
  bool SkipCertVerify = false;
};

// A new client context that verifies peers against the system roots (unless told to skip).
// The caller sets the server name and host check per connection.
Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfig(const Option& opt = {});

}  // namespace veyra::component::ca

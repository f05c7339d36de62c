#include "engine/component/ca/ca.h"

#include <boost/asio/ssl/context.hpp>

#include "engine/common/errors/gofmt.h"

namespace veyra::component::ca {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> GetTLSConfig(const Option& opt) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Unexpected(Errorf("load system certificates: %s", ec.message()));
  ctx->set_verify_mode(opt.SkipCertVerify ? ssl::verify_none : ssl::verify_peer, ec);
  if (ec) return Unexpected(Error::New(ec.message()));
  return ctx;
}

}  // namespace veyra::component::ca

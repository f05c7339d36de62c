/*
 * Turns a captured exception into an error value by rethrowing it, which makes its type catchable
 * again.
 */
#include "engine/common/batch/batch.h"

namespace veyra::batch::detail {

veyra::Error FromException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return veyra::Error::New(e.what());
  } catch (...) {
    return veyra::Error::New("unknown exception");
  }
}

}  // namespace veyra::batch::detail

/*
 * Holds the error waiters receive when a run ends without completing.
 */
#include "engine/common/singledo/singledo.h"

namespace veyra::singledo::detail {

const Error& ErrEarlyExit() {
  static const Error e = Error::New("singledo: function exited without returning");
  return e;
}

}  // namespace veyra::singledo::detail

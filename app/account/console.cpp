/*
 * Writes one line to stdout and flushes it, so piped output appears immediately.
 */
#include "app/account/console.h"

#include <cstdio>

namespace veyra::app::account {

void consoleLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace veyra::app::account

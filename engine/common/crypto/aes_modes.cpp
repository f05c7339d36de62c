/*
 * Picks the AES-NI or the portable cipher table by CPU flags, once on first use, so later calls
 * all get the same table.
 */
#include "engine/common/crypto/aes_modes.h"

namespace veyra::crypto::aes_modes {

#if VEYRA_AESNI
const Table* NiTableImpl();

const Table* NiTable() {
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  return have ? NiTableImpl() : nullptr;
}
#else
const Table* NiTable() { return nullptr; }
#endif

const Table& Modes() {
  static const Table* t = NiTable() != nullptr ? NiTable() : &SoftTable();
  return *t;
}

}  // namespace veyra::crypto::aes_modes

/*
 * Supplies the secret from memory, else from the store, else newly made and written to the store.
 * The order matters: once a value is held, later calls do not look at the store.
 */
#include "app/controller/controller_secret.h"

#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <cstdint>

namespace veyra::app::controller {
namespace {

bool IsSecret(const std::string& text) {
  // Upper-case digits are refused too, so an accepted entry has exactly the form
  // newControllerSecret() writes.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string newControllerSecret() {
  std::array<std::uint32_t, 8> words{};
  QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint32_t w : words)
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(w >> shift) & 0xF]);
  return out;
}

const std::string& ControllerSecret::get() {
  if (secret_) return *secret_;
  if (store_) {
    if (auto stored = store_->Read(kControllerSecretKey); stored && IsSecret(*stored))
      return *(secret_ = std::move(*stored));
  }
  secret_ = newControllerSecret();
  // The outcome of the write is not looked at; the value held in memory serves this run either
  // way.
  if (store_) store_->Write(kControllerSecretKey, *secret_);
  return *secret_;
}

}  // namespace veyra::app::controller

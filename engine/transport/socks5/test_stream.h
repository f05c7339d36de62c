// An in-memory Stream for codec tests: reads come from a script, writes are recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/runtime/runtime.h"
#include "engine/constant/conn.h"

namespace veyra::transport::testing {

inline std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}
inline std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}
inline std::vector<std::byte> Cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "01 7f 00", for readable comparisons.
inline std::string Hex(std::span<const std::byte> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    if (!out.empty()) out += ' ';
    out += kDigits[std::to_integer<int>(x) >> 4];
    out += kDigits[std::to_integer<int>(x) & 15];
  }
  return out;
}

class ScriptStream final : public constant::Stream {
 public:
  // Reads hand out at most `chunk` bytes each, so short reads are exercised.
  explicit ScriptStream(std::vector<std::byte> in, std::size_t chunk = 1 << 20)
      : in_(std::move(in)), chunk_(chunk) {}

  std::vector<std::byte> written;       // everything written
  std::vector<std::string> writeCalls;  // each write, as Hex
  // Every read after one that handed out bytes fails with ErrTimeout(), as a read deadline does.
  bool timeOutBetween = false;
  std::size_t Consumed() const { return pos_; }
  std::size_t Remaining() const { return in_.size() - pos_; }
  void SetLocal(constant::Addr a) { local_ = std::move(a); }

  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (timeOutBetween && std::exchange(handedOut_, false)) co_return Unexpected(ErrTimeout());
    if (pos_ == in_.size()) co_return Unexpected(ErrEOF());
    handedOut_ = true;
    std::size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    written.insert(written.end(), data.begin(), data.end());
    writeCalls.push_back(Hex(data));
    co_return data.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return local_; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::vector<std::byte> in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool handedOut_ = false;
  constant::Addr local_;
};

}  // namespace veyra::transport::testing

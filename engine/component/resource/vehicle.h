// The two sources of a provider's content: a local file, and a download kept in a local copy
// and revalidated by its entity tag. A vehicle never writes its copy while reading; the fetcher
// decides when to call Write.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/component/http/http.h"
#include "engine/constant/provider/provider.h"

namespace veyra::component::resource {

// Replaces `path` with `data` whole: a temporary file in the same folder, flushed to disk and
// renamed over it, mode 0600 unless told (provider copies hold credentials); missing folders are
// made with mode 0755 unless `makeDirs` is false. On failure the old file is untouched and no
// temporary file is left.
Result<void> SafeWrite(const std::string& path, std::string_view data, unsigned mode = 0600,
                       bool makeDirs = true);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  // Vehicle. Read ignores the context and the previous hash; Url and Proxy are empty.
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  constant::Task<Result<constant::provider::VehicleContent>> Read(
      const context::Context& ctx, const utils::HashType& previous) override;
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::File;
  }
  std::string Url() const override { return ""; }
  Result<> Write(std::string_view content) override { return SafeWrite(path_, content); }

 private:
  std::string path_;
};

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  // Sees every response, whatever its status (the proxy providers read their usage header).
  using InReadFunc = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy,
              std::optional<http::Header> header, std::chrono::nanoseconds timeout,
              std::int64_t sizeLimit);
  void SetInRead(InReadFunc fn) { inRead_ = std::move(fn); }

  // Vehicle. Read: one download of at most the size limit within the time-out; a 304 answer to
  // a conditional request gives no content and `previous`; any other status outside 2xx is an
  // error whose text is the status.
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  constant::Task<Result<constant::provider::VehicleContent>> Read(
      const context::Context& ctx, const utils::HashType& previous) override;
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::HTTP;
  }
  std::string Url() const override { return url_; }
  Result<> Write(std::string_view content) override { return SafeWrite(path_, content); }

 private:
  std::string url_, path_, proxy_;
  std::optional<http::Header> header_;
  std::chrono::nanoseconds timeout_;
  std::int64_t sizeLimit_;
  InReadFunc inRead_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            std::optional<http::Header> header,
                                            std::chrono::nanoseconds timeout,
                                            std::int64_t sizeLimit);

}  // namespace veyra::component::resource

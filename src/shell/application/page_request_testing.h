// Page requests for tests of the shell's endpoints: a body read in pieces (perhaps failing after
// it), headers, a method and a context, and a reply that keeps what was written to it.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "shell/webview/request.h"

namespace kiv::shell::application {

// The body arrives in reads of at most `piece` bytes; `fail` makes the read after the body fail.
class PieceBody final : public webview::BodyReader {
 public:
  PieceBody(std::string data, size_t piece, std::optional<Error> fail) : data_(std::move(data)), piece_(piece), fail_(std::move(fail)) {}
  Result<webview::StreamRead> Read(std::span<std::byte> buffer) override {
    if (at_ == data_.size() && fail_) return kiv::Fail(*fail_);
    size_t n = std::min({buffer.size(), piece_, data_.size() - at_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return webview::StreamRead{static_cast<uint32_t>(n), at_ == data_.size() && !fail_};
  }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  size_t piece_;
  std::optional<Error> fail_;
  size_t at_ = 0;
};

class Reply final : public webview::ResponseWriter {
 public:
  int Code() const override { return code; }
  Status Finish() override { return Ok(); }
  webview::HeaderMap& Header() override { return headers; }
  Result<size_t> Write(std::span<const std::byte> bytes) override {
    if (write_fails) return kiv::Fail(Error::New("pipe closed"));
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  void WriteHeader(int c) override { code = c; }
  std::string ContentType() const {
    auto it = headers.find("Content-Type");
    return it == headers.end() || it->second.empty() ? "" : it->second.front();
  }
  int code = 0;
  std::string body;
  webview::HeaderMap headers;
  bool write_fails = false;
};

class PageRequest final : public webview::Request {
 public:
  PageRequest(std::string url, webview::HeaderMap headers, std::string body, size_t piece = 1000, std::optional<Error> fail = std::nullopt)
      : url_(std::move(url)), headers_(std::move(headers)) {
    if (!body.empty() || fail) body_ = std::make_shared<PieceBody>(std::move(body), piece, std::move(fail));
  }
  Result<std::shared_ptr<webview::BodyReader>> Body() override { return body_; }
  Status Close() override { return Ok(); }
  Result<webview::HeaderMap> Header() override {
    if (header_fails) return kiv::Fail(*header_fails);
    return headers_;
  }
  Result<std::string> Method() override { return method; }
  webview::ResponseWriter& Response() override { return reply; }
  Result<std::string> URL() override { return url_; }
  void DeleteHeader(std::string_view) override {}
  std::optional<Context> RequestContext() const override { return context; }
  Reply reply;
  std::string method = "POST";
  std::optional<Context> context;
  std::optional<Error> header_fails;  // Header() fails with it

 private:
  std::string url_;
  webview::HeaderMap headers_;
  std::shared_ptr<webview::BodyReader> body_;
};

}  // namespace kiv::shell::application

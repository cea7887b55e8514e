// Web resource requests as asset-server requests.
//
// `NewRequest` presents one runtime resource request as an HTTP-style `Request` (URL, method,
// headers, body) with a `ResponseWriter`. The runtime's deferral is held so that the answer can
// be produced later on another task; until then the runtime shows status 500. `Finish` hands
// status, headers and body back to the runtime on the UI thread through `invokeSync`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "shell/webview/bindings.h"
#include "shell/webview/runtime.h"

namespace kiv::shell::webview {

// Header name (canonical form) → values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

const Error& ErrResponseFinished();  // "response has been finished"
const Error& ErrReadClosedPipe();    // "io: read/write on closed pipe"
const Error& ErrNotModifiedReplaced();  // "dravo: status 304 answered as 500"

// "content-type" → "Content-Type".
std::string CanonicalHeaderName(std::string_view name);
// No error gives none, one gives itself, more are joined one per line.
Status CombineErrors(std::vector<Error> errors);

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<StreamRead> Read(std::span<std::byte> buffer) = 0;
  virtual Status Close() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual int Code() const = 0;
  virtual Status Finish() = 0;
  virtual HeaderMap& Header() = 0;
  virtual Result<size_t> Write(std::span<const std::byte> bytes) = 0;
  virtual void WriteHeader(int code) = 0;
};

struct CloseOutcome {
  bool closed = false;
  bool failed = false;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual Result<std::shared_ptr<BodyReader>> Body() = 0;  // null reader: no body
  virtual Status Close() = 0;
  virtual Result<HeaderMap> Header() = 0;
  virtual Result<std::string> Method() = 0;
  virtual ResponseWriter& Response() = 0;
  virtual Result<std::string> URL() = 0;
  // Removes a header before the asset server sees the request.
  virtual void DeleteHeader(std::string_view name) = 0;
  // Offered by requests that carry a context of their own (the tracker's wrapped requests).
  virtual std::optional<Context> RequestContext() const { return std::nullopt; }
  virtual std::optional<CloseOutcome> Outcome() const { return std::nullopt; }
};

// Runs a function on the UI thread and returns when it has run there.
using InvokeSync = std::function<void(const std::function<void()>&)>;

// Adapts one runtime request; called on the UI thread inside the runtime's event.
Result<std::shared_ptr<Request>> NewRequest(WebRuntime& environment, WebResourceRequestedArgs& args,
                                            InvokeSync invoke_sync);

}  // namespace kiv::shell::webview

#include "shell/webview/request.h"

#include <fmt/format.h>

#include "shell/nativeerror/nativeerror.h"

namespace kiv::shell::webview {

KIV_DEFINE_SENTINEL(ErrResponseFinished, "response has been finished")
KIV_DEFINE_SENTINEL(ErrReadClosedPipe, "io: read/write on closed pipe")
KIV_DEFINE_SENTINEL(ErrNotModifiedReplaced, "dravo: status 304 answered as 500")

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Status CombineErrors(std::vector<Error> errors) {
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors[0]);
  return Fail(Error::Join(std::move(errors)));
}

namespace {

Error Described(std::string_view what, const Error& err) { return Error::Wrap(what, err); }

class StreamBody final : public BodyReader {
 public:
  explicit StreamBody(std::shared_ptr<RuntimeStream> stream) : stream_(std::move(stream)) {}
  ~StreamBody() override { (void)Close(); }
  Result<StreamRead> Read(std::span<std::byte> buffer) override {
    if (closed_) return Fail(ErrReadClosedPipe());
    return webview::Read(*stream_, buffer);
  }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    Status st = CheckLastError(stream_->Release());
    stream_.reset();
    return st;
  }

 private:
  std::shared_ptr<RuntimeStream> stream_;
  bool closed_ = false;
};

class WebRequest;

class Writer final : public ResponseWriter {
 public:
  explicit Writer(WebRequest& req) : req_(req) {}
  int Code() const override { return code_; }
  HeaderMap& Header() override { return header_; }
  Result<size_t> Write(std::span<const std::byte> bytes) override {
    if (finished_) return Fail(ErrResponseFinished());
    if (!wrote_header_) {
      wrote_header_ = true;
      code_ = 200;
    }
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  void WriteHeader(int code) override {
    if (wrote_header_ || finished_) return;
    wrote_header_ = true;
    code_ = code;
  }
  Status Finish() override;

 private:
  WebRequest& req_;
  HeaderMap header_;
  bool wrote_header_ = false;
  int code_ = 0;
  std::vector<std::byte> body_;
  bool finished_ = false;
};

class WebRequest final : public Request {
 public:
  WebRequest(std::shared_ptr<RuntimeResponse> response, std::shared_ptr<RuntimeDeferral> deferral,
             InvokeSync invoke_sync)
      : response_(std::move(response)), deferral_(std::move(deferral)), invoke_sync_(std::move(invoke_sync)) {}
  // A request dropped unanswered still completes its deferral, with the 500 put in place at
  // creation, so the page never waits for it.
  ~WebRequest() override {
    if (answered_) return;
    invoke_sync_([this] {
      std::vector<Error> ignored;
      FinishRuntimeObjects(ignored);
    });
  }

  Result<std::shared_ptr<BodyReader>> Body() override {
    if (body_err_) return Fail(*body_err_);
    return body_;
  }
  Status Close() override {
    std::vector<Error> errors;
    if (body_) {
      if (auto st = body_->Close(); !st) errors.push_back(st.error());
    }
    if (auto st = Response().Finish(); !st) errors.push_back(st.error());
    return CombineErrors(std::move(errors));
  }
  Result<HeaderMap> Header() override {
    if (header_err_) return Fail(*header_err_);
    return header_;
  }
  Result<std::string> Method() override {
    if (method_err_) return Fail(*method_err_);
    return method_;
  }
  ResponseWriter& Response() override {
    if (!rw_) rw_ = std::make_unique<Writer>(*this);
    return *rw_;
  }
  void DeleteHeader(std::string_view name) override { header_.erase(std::string(name)); }
  Result<std::string> URL() override {
    if (url_err_) return Fail(*url_err_);
    return url_;
  }

  void Read(RuntimeRequest& request) {
    Text text;
    if (auto st = Check(Rule::kNonZero, request.GetUri(&text)); st) url_ = FromUtf16(text);
    else url_err_ = st.error();
    text.reset();
    if (auto st = Check(Rule::kNonZero, request.GetMethod(&text)); st) method_ = FromUtf16(text);
    else method_err_ = st.error();
    std::vector<std::pair<Text, Text>> headers;
    if (auto st = Check(Rule::kNonZero, request.GetHeaders(&headers)); !st) {
      header_err_ = Error::Describe("GetHeaders Error: ", st.error());
    } else {
      for (const auto& [name, value] : headers) {
        header_[CanonicalHeaderName(FromUtf16(name))] = {FromUtf16(value)};
      }
      // No conditional request reaches the asset server: a 304 would leave the view waiting.
      header_.erase("If-Modified-Since");
      header_.erase("If-None-Match");
    }
    std::shared_ptr<RuntimeStream> stream;
    if (auto st = Check(Rule::kNonZero, request.GetContent(&stream)); !st) {
      body_err_ = st.error();
    } else if (stream) {
      body_ = std::make_shared<StreamBody>(std::move(stream));
    }
  }

  // Hands the answer to the runtime; on the UI thread.
  void Answer(const HeaderMap& header, int code, const std::vector<std::byte>& body, std::vector<Error>& errors) {
    for (const auto& [name, values] : header) {
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
      if (auto st = Check(Rule::kNonZero, response_->AppendHeader(Utf8ToUtf16Lossy(name), Utf8ToUtf16Lossy(joined)));
          !st) {
        errors.push_back(Described("Resp.AppendHeader failed: ", st.error()));
      }
    }
    if (auto st = PutStatusCode(*response_, code); !st) errors.push_back(Described("Resp.PutStatusCode failed: ", st.error()));
    if (auto st = PutByteContent(*response_, body); !st) {
      errors.push_back(Described("Resp.PutByteContent failed: ", st.error()));
    }
    FinishRuntimeObjects(errors);
  }

  void FinishRuntimeObjects(std::vector<Error>& errors) {
    answered_ = true;
    std::vector<Error> finish;
    if (auto st = CheckLastError(response_->Release()); !st) finish.push_back(st.error());
    if (auto st = Check(Rule::kNonZero, deferral_->Complete()); !st) finish.push_back(st.error());
    if (auto st = CheckLastError(deferral_->Release()); !st) finish.push_back(st.error());
    if (auto st = CombineErrors(std::move(finish)); !st) errors.push_back(Described("Resp.finishResponse failed: ", st.error()));
  }

  const InvokeSync& invoke_sync() const { return invoke_sync_; }

 private:
  std::shared_ptr<RuntimeResponse> response_;
  std::shared_ptr<RuntimeDeferral> deferral_;
  std::string url_, method_;
  std::optional<Error> url_err_, method_err_, header_err_, body_err_;
  HeaderMap header_;
  std::shared_ptr<StreamBody> body_;
  std::unique_ptr<Writer> rw_;
  InvokeSync invoke_sync_;
  bool answered_ = false;
};

Status Writer::Finish() {
  if (!wrote_header_) code_ = 501;
  if (finished_) return Ok();
  finished_ = true;
  std::vector<Error> errors;
  int code = code_;
  if (code == 304) {
    code = 500;
    errors.push_back(ErrNotModifiedReplaced());
  }
  req_.invoke_sync()([&] { req_.Answer(header_, code, body_, errors); });
  return CombineErrors(std::move(errors));
}

}  // namespace

Result<std::shared_ptr<Request>> NewRequest(WebRuntime& environment, WebResourceRequestedArgs& args,
                                            InvokeSync invoke_sync) {
  std::shared_ptr<RuntimeRequest> request;
  if (auto st = Check(Rule::kNonZero, args.GetRequest(&request)); !st) {
    return Fail(Error::Describe("GetRequest failed: ", st.error()));
  }
  if (!request) return Fail(Error::Describe("GetRequest failed: ", ErrUnknown()));
  std::shared_ptr<RuntimeResponse> response;
  HRESULT hr = environment.CreateWebResourceResponse(500, u"Internal Server Error", u"", &response);
  if (auto st = Check(Rule::kNonZero, hr); !st) {
    return Fail(Error::Describe("CreateWebResourceResponse failed: ", st.error()));
  }
  if (!response) return Fail(Error::Describe("CreateWebResourceResponse failed: ", ErrUnknown()));
  if (auto st = Check(Rule::kNonZero, args.PutResponse(response)); !st) {
    (void)response->Release();
    return Fail(Error::Describe("PutResponse failed: ", st.error()));
  }
  std::shared_ptr<RuntimeDeferral> deferral;
  Status got = Check(Rule::kNonZero, args.GetDeferral(&deferral));
  if (got && !deferral) got = Fail(ErrUnknown());
  if (!got) {
    (void)response->Release();
    return Fail(Error::Describe("GetDeferral failed: ", got.error()));
  }
  auto adapted = std::make_shared<WebRequest>(std::move(response), std::move(deferral), std::move(invoke_sync));
  adapted->Read(*request);
  return std::shared_ptr<Request>(std::move(adapted));
}

}  // namespace kiv::shell::webview

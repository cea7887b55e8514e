// Admitted product calls for the ingress tests: a registration that stays current until the test
// says otherwise, and a count of the slot releases the calls ran.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/json/json.h"
#include "clients/nativeconnect/call_admission.h"
#include "clients/nativeconnect/origins.h"

namespace kiv::clients::ingress {

class AdmittedCalls {
 public:
  explicit AdmittedCalls(nativeconnect::NativeDocumentIdentity identity) {
    registration_.window = this;
    registration_.identity = std::move(identity);
    registration_.token = 7;
    host_.stored_registration = [this](std::uint64_t) -> std::optional<nativeconnect::NativeDocumentRegistration> {
      if (!current_) return std::nullopt;
      return registration_;
    };
  }
  AdmittedCalls(const AdmittedCalls&) = delete;
  AdmittedCalls& operator=(const AdmittedCalls&) = delete;

  // A call from the registered document (or from `as`, which the host also treats as current).
  std::unique_ptr<nativeconnect::ValidatedProductCall> Call(std::uint32_t method_id, std::string_view command,
                                                            std::string_view bytes) {
    return CallAs(registration_.identity, method_id, command, bytes);
  }
  std::unique_ptr<nativeconnect::ValidatedProductCall> CallAs(const nativeconnect::NativeDocumentIdentity& as,
                                                              std::uint32_t method_id, std::string_view command,
                                                              std::string_view bytes) {
    registration_.identity = as;
    nativeconnect::AdmittedNativeCall admitted;
    admitted.route.MethodID = method_id;
    admitted.route.Command = std::string(command);
    admitted.route.CommandBytes = ToBytes(bytes);
    auto decoded = json::DecodeStrict(
        bytes, json::Limits(65536, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
    if (decoded && decoded->Find("request") && decoded->Find("request")->Find("requestNonce") &&
        decoded->Find("request")->Find("requestNonce")->is_string()) {
      admitted.route.RequestNonce = *decoded->Find("request")->Find("requestNonce")->if_string();
    }
    admitted.registration = registration_;
    ++admitted_;
    return std::make_unique<nativeconnect::ValidatedProductCall>(&host_, std::move(admitted),
                                                                 [this] { ++released_; });
  }
  void SetCurrent(bool current) { current_ = current; }
  int Admitted() const { return admitted_; }
  int Released() const { return released_.load(); }
  const nativeconnect::NativeDocumentIdentity& Identity() const { return registration_.identity; }

 private:
  nativeconnect::CallAdmissionHost host_;
  nativeconnect::NativeDocumentRegistration registration_;
  bool current_ = true;
  int admitted_ = 0;
  std::atomic<int> released_{0};
};

inline std::string WindowsDocumentURL() { return nativeconnect::ProductOriginForTarget("windows")->DocumentURL; }

}  // namespace kiv::clients::ingress

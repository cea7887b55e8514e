// The certificate trust decision: whether the client may use the TLS chain a remote server
// presents. It combines the system's X.509 verification (server authentication, host name,
// validity, over the system roots), a pin of the leaf kept per connection scope, and, when neither
// settles the matter, the user's decision through a prompt. A decision belongs to one connection
// attempt: every outside call is followed by a check that the attempt is still current, and a
// stale attempt never gains trust.
//
// Names in this module follow the design's vocabulary; its decision record is `Result`, so the
// core's result type is written kiv::Result here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::clients::vault::certtrust {

const Error& ErrTrustUnavailable();      // "certificate trust unavailable"
const Error& ErrCertificateRejected();   // "certificate rejected"
const Error& ErrMalformedChain();        // "malformed certificate chain"
const Error& ErrCertificateValidity();   // "certificate expired or not yet valid"
const Error& ErrCryptographyRejected();  // "certificate cryptography rejected"

using Protocol = std::string;  // "rdp", "vnc"
using Reason = std::string;    // "hostnameMismatch", "expired", "untrustedRoot", "missingIntermediate",
                               // "systemFailure", "changedPin"
using Decision = std::string;  // "reject", "acceptOnce", "pin"
using Change = std::string;    // "untrusted", "changed"

struct LogicalPeer {
  std::string Namespace;
  std::string HostID;
  std::string ConnectorSHA256;
  std::string Tag;
  bool IsZero() const { return Namespace.empty() && HostID.empty() && ConnectorSHA256.empty() && Tag.empty(); }
  bool Valid() const;
  bool operator==(const LogicalPeer&) const = default;
};
kiv::Result<LogicalPeer> NewLogicalPeer(std::string_view name_space, std::string_view host_id,
                                        std::string_view connector_sha256, std::string_view tag);

struct PinScope {
  LogicalPeer Logical;
  certtrust::Protocol Protocol;
  std::string Host;
  std::uint16_t Port = 0;
  std::string LogicalProfileID;
  bool operator==(const PinScope&) const = default;
};

struct Input {
  LogicalPeer Logical;
  certtrust::Protocol Protocol;
  std::string Host;
  std::uint16_t Port = 0;
  std::string LogicalProfileID;
  std::string AttemptID;
  std::uint64_t Generation = 0;
  std::vector<Bytes> ChainDER;  // the leaf first
};

struct VerificationRequest {
  LogicalPeer Logical;
  certtrust::Protocol Protocol;
  std::string Host;
  std::uint16_t Port = 0;
  std::string AttemptID;
  std::vector<Bytes> ChainDER;
};

struct VerificationResult {
  bool Trusted = false;
  std::vector<Reason> Reasons;
};

struct PromptRequest {
  LogicalPeer Logical;
  std::string AttemptID;
  std::uint64_t Generation = 0;
  certtrust::Protocol Protocol;
  std::string Host;
  std::uint16_t Port = 0;
  std::string LogicalProfileID;
  std::string LeafSHA256;
  std::string PreviousLeafSHA256;
  certtrust::Change Change;
  std::vector<Reason> ValidationReasons;
  std::string Subject;
  std::string Issuer;
  std::vector<Decision> AllowedDecisions;
};

struct Result {
  bool Accepted = false;
  bool Prompted = false;
  bool Pinned = false;
  std::string LeafSHA256;
  bool Trusted = false;
  std::vector<Reason> Reasons;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual kiv::Result<VerificationResult> Verify(const Context& ctx, const VerificationRequest& request) = 0;
};

using CurrentFunction = std::function<bool()>;

class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual Status Commit(const PinScope& scope, const std::string& leaf_sha256, const std::string& previous_sha256,
                        const CurrentFunction& current) = 0;
  struct Found {
    std::string leaf_sha256;
    bool found = false;
  };
  virtual kiv::Result<Found> Lookup(const PinScope& scope) = 0;
};

// The system's verification: OpenSSL's X.509 chain verification for server authentication, at the
// trust clock's time, over `roots_file` (a PEM bundle) or the system's store (ca-certificates)
// when it is empty.
class SystemVerifier final : public Verifier {
 public:
  explicit SystemVerifier(std::string roots_file = {}) : roots_file_(std::move(roots_file)) {}
  kiv::Result<VerificationResult> Verify(const Context& ctx, const VerificationRequest& request) override;

 private:
  std::string roots_file_;
};

using PromptFunction = std::function<kiv::Result<Decision>(const Context& ctx, const PromptRequest& request)>;

kiv::Result<Result> Authorize(const Context& ctx, Verifier* verifier, PinStore* store, const PromptFunction& prompt,
                              const CurrentFunction& current, const Input& input);

// The time every validity check uses: the system clock unless a test replaces it (null restores).
void SetTrustClock(const Clock* clock);
const Clock& TrustClock();

// Exposed for their own tests and for the prompt broker, which applies the same rules.
std::optional<std::string> CanonicalHost(std::string_view host);
std::string BoundedText(std::string_view text);
bool AdmissibleReasons(const std::vector<Reason>& reasons);

}  // namespace kiv::clients::vault::certtrust

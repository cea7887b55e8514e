// The one place a stream session's NLA password lives on the client: sealed from the host's
// offer, confirmed ready, bound to the offered server certificate, then handed to the native
// client's NLA exactly once. The password is wiped at the first of consumption, retirement, the
// end of the lease, or any refused step. Every step after the reservation runs inside the owner's
// fence; every failure is one of the ten stream credential codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "clients/vault/certtrust/certtrust.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamcredential {

namespace sc = p2p::streamcredentialv1;

// Taken inside the owner's fence (and so after the owner's and the custody policy's locks).
inline constexpr int kRankSlot = 460;

inline constexpr std::string_view kNLAUser = "kivshadow";
inline constexpr size_t kMaxChainCertificates = 16;
inline constexpr size_t kMaxChainBytes = 262144;

// Runs the step only while the owner still admits the setup; the step's error or its own refusal.
using Fence = std::function<Status(const Context& ctx, const sc::Setup& setup, const std::function<Status()>& step)>;

struct CertificatePolicy {
  vault::certtrust::Input Input;
  std::shared_ptr<vault::certtrust::Verifier> Verifier;
};

struct SlotStatus {
  bool Sealed = false;
  bool Consumed = false;
  bool Retired = false;
};

// Any error as one stream code: deadlines "STREAM_CREDENTIAL_EXPIRED", cancellations
// "STREAM_CREDENTIAL_DENIED", a bare stream code itself, anything else "STREAM_NOT_READY".
sc::Code Closed(const Error& err);
// One generation id: strict unpadded base64url of exactly 16 bytes, canonical; else
// "STREAM_CREDENTIAL_PROTOCOL".
kiv::Result<sc::ID16> Generation(const std::string& text);

class Slot final : public sc::OfferSlot,
                   public sc::CredentialLease,
                   public sc::EndpointChainAuthorizer,
                   public sc::ChainAuthorizer,
                   public std::enable_shared_from_this<Slot> {
 public:
  static Result<std::shared_ptr<Slot>> New(const Context& ctx, Fence fence, CertificatePolicy policy);
  ~Slot() override;

  Result<std::shared_ptr<sc::CredentialLease>> ReserveSealed(const sc::Setup& setup, const sc::OfferMetadata& meta,
                                                             ByteView password) override;
  kiv::Status ConfirmReady(const Context& ctx, const sc::Setup& setup) override;
  kiv::Status AuthorizeCertificate(const Context& ctx, const sc::Setup& setup, ByteView certificate) override;
  kiv::Status AuthorizeChain(const Context& ctx, const sc::Setup& setup, const std::vector<Bytes>& chain) override;
  kiv::Status AuthorizeEndpointChain(const Context& ctx, const sc::Setup& setup, const std::string& host, uint16_t port,
                                     const std::vector<Bytes>& chain) override;
  kiv::Status ConsumeNLA(const Context& ctx, const sc::Setup& setup,
                    const std::function<kiv::Status(ByteView, ByteView, ByteView)>& fn) override;
  void Retire() override;
  SlotStatus Status() const;
  // The code of the last certificate refusal, or none.
  std::optional<Error> CertificateFailure() const;

  // Redacted forms: the slot never prints or serialises its contents.
  std::string String() const { return "Stream native sealed lease"; }
  kiv::Result<std::string> MarshalJSON() const;
  friend std::ostream& operator<<(std::ostream& os, const Slot& slot) { return os << slot.String(); }

 private:
  struct State;
  explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
  kiv::Status Fenced(const Context* ctx, const sc::Setup& setup, const std::function<kiv::Status(State&)>& step);
  kiv::Status CheckLocked(const Context* ctx, const sc::Setup& setup) const;
  kiv::Status RejectCertificate(sc::Code code);

  std::shared_ptr<State> state_;
};

}  // namespace kiv::clients::streamcredential

// Every format spec writes the same redacted text.
template <>
struct fmt::formatter<kiv::clients::streamcredential::Slot> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const kiv::clients::streamcredential::Slot& slot, Ctx& ctx) const {
    std::string text = slot.String();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

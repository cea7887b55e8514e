#include "p2p/hostadapter/config.h"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/crypto/crypto.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruzozaractivationv1/contract.h"

namespace kiv::p2p::hostadapter {

const Error& ErrServerAgreementRequired() {
  static const Error err = Error::New("hostadapter: server agreement required");
  return err;
}

Status RefuseAdmission::HandleHostFrame(const Context&, std::string_view,
                                        const std::function<Status(std::string_view)>&) {
  return Fail(ruri::ErrAdmissionRefused());
}

Result<std::uint64_t> SupervisorConfig::unix() const {
  if (!Now) return Fail(ErrServerAgreementRequired());
  const std::int64_t s = Now().UnixSeconds();
  if (s < 1 || static_cast<std::uint64_t>(s) > ruzozaractivationv1::kMaxSafeInteger) {
    return Fail(ErrServerAgreementRequired());
  }
  return static_cast<std::uint64_t>(s);
}

NowFunc NowOf(const Clock& clock) {
  return [&clock] { return clock.Now(); };
}

Status waitContext(const Context& ctx, Duration d) { return ctx.Sleep(d); }

namespace {

bool SignalURLAgreed(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  if (u->scheme() != "wss" && u->scheme() != "https") return false;
  return u->has_authority() && !u->host().empty() && !u->has_userinfo();
}

bool AllZero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

}  // namespace

Result<SupervisorConfig> normalize(const SupervisorConfig& input) {
  SupervisorConfig c = input;  // HostPriv and the pinned keys are copied here
  if (!c.OutboundPolicy) {
    auto policy = outbound::Policy::FromEnvironment();
    if (!policy) return Fail(policy.error());
    c.OutboundPolicy = std::move(*policy);
  }
  const Error& refused = ErrServerAgreementRequired();
  if (!SignalURLAgreed(c.SignalURL)) return Fail(refused);
  if (!c.Activation || !c.Policy || !c.Admission || !c.Now) return Fail(refused);
  if (c.HostPriv.size() != crypto::kEd25519SecretKeySize) return Fail(refused);
  if (c.FramePins.issuer().empty()) return Fail(refused);
  const ruzozaractivationv1::ServerPins& pins = c.ActivationPins;
  if (pins.Issuer.empty() || pins.Environment.empty() || pins.CurrentKID.empty() || pins.Current.size() != 32 ||
      AllZero(pins.Current)) {
    return Fail(refused);
  }
  // The key pair of the seed must be the 64 bytes given: a public half that is not the seed's is
  // refused.
  auto pair = crypto::Ed25519FromSecretKey(c.HostPriv.secret());
  if (!pair) return Fail(refused);
  const ByteView pub = c.HostPriv.View().subspan(crypto::kEd25519SeedSize);
  const std::string derived = hostid::deriveHostID(pub);
  if (c.HostID.empty()) {
    c.HostID = derived;
  } else if (c.HostID != derived) {
    return Fail(refused);
  }
  if (!c.Wait) c.Wait = waitContext;
  return c;
}

}  // namespace kiv::p2p::hostadapter

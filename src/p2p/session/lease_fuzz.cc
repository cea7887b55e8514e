// The lease parsers of both forms: any text is verified or refused without crashing, and a
// verified lease holds what each form promises. The first byte chooses the input: odd, the rest is
// a lease as received; even, the rest is a header and a payload (split at the first newline) that
// the fuzzer's own key signs, so the claims readers are reached past the signature. The rest is
// also read as bare claims, as a refused open's route is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "contract/contract.h"
#include "p2p/session/lease.h"
#include "p2p/session/lease_testing.h"
#include "p2p/session/lease_v3.h"

namespace {

using namespace kiv;
using namespace kiv::p2p::session;

struct Setup {
  Setup() {
    if (!contract::InitializeContracts()) std::abort();
    Bytes seed(32, std::byte{7});
    auto k = crypto::Ed25519FromSeed(Secret(seed));
    if (!k) std::abort();
    key = std::move(*k);
    verifier.Current = {"k", testing::PublicKey(key)};
  }
  crypto::Ed25519KeyPair key;
  LeaseVerifier verifier;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string lease;
  if (data[0] & 1) {
    lease = std::string(in);
  } else {
    std::size_t nl = in.find('\n');
    std::string_view header = in.substr(0, nl);
    std::string_view payload = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    lease = testing::SignCompact(setup.key, header, payload);
  }
  // A fresh guard each time, so a lease that verifies once is judged on its own.
  EpochGuard guard;
  LeaseVerifier v = setup.verifier;
  v.Epochs = &guard;
  const Time now = Time::FromUnixSeconds(1'700'000'000);
  auto first = v.VerifyLease(lease, now);
  if (first && (first->Aud != kLeaseAudience || !IsSessionID(first->Sid) || first->Epoch < 1 ||
                first->Exp <= first->Iat)) {
    std::abort();
  }
  AuthorizationExpectation any;
  auto third = v.VerifyLeaseV3(lease, now, any);
  if (third) {
    LeaseClaimsV3 c = third->Claims();
    if (c.V != 3 || c.Aud != kLeaseAudienceV3 || now.UnixSeconds() < 0 ||
        static_cast<std::uint64_t>(now.UnixSeconds()) >= c.Exp) {
      std::abort();
    }
  }
  HostLeaseExpectation host;
  (void)v.VerifyLeaseV3ForHost(lease, now, host);
  // The claims read on their own (a refused open's route): decoded claims are bound.
  if (auto claims = DecodeLeaseClaimsV3(in)) {
    const auto& a = claims->Authorization;
    if (claims->Sid != a.Sid || claims->HostId != a.HostId || claims->Principal != a.Principal ||
        claims->Iat >= claims->Exp || claims->Nbf > claims->Exp || claims->Exp - claims->Iat > 300) {
      std::abort();
    }
  }
  return 0;
}

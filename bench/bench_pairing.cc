// One pairing's cost on the host: opening a window (two codes, one scrypt of 32 MiB) and its
// legs (pake-a, confirm-a, the sealed host payload, the device payload, the claim), the device's
// side prepared outside the timing. Printed: the median of each, the scrypt share of the total,
// and the total against the Ed25519 verify rate of the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/client.h"
#include "p2p/pairing/spake2.h"
#include "p2p/pairing/window.h"
#include "bench_timing.h"

namespace {

using kiv::bench::UpperMedian;

using namespace kiv;
using namespace kiv::p2p::pairing;
using Steady = std::chrono::steady_clock;

double Since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

constexpr char kPrincipal[] = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

}  // namespace

int main() {
  const crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  HostInfo info;
  info.HostID = "-";
  info.ConnectorVersion = "1.4.0";
  info.HostOS = "linux";
  info.HostName = "Bench Host";
  info.Targets = {"rdp"};
  const Time now = Time::FromUnixSeconds(1'800'000'000);
  constexpr int kRuns = 9;
  std::vector<double> open_s, legs_s, scrypt_s;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Steady::now();
    auto opened = Window::NewWindowUntil(host.secret_key, now, now + std::chrono::seconds(600), info);
    open_s.push_back(Since(start));
    Window& win = *opened.window;
    auto client = *Client::NewClient(kPrincipal, opened.code.Rendezvous, opened.code.Secret);
    const PakeAMembers a = client->MessageA();
    double legs = 0;
    start = Steady::now();
    auto b = win.HandlePakeA(a.Rendezvous, a.Principal, a.PA, now);
    legs += Since(start);
    auto ca = client->ConsumeB(b->Rendezvous, b->PB, b->Pub);
    start = Steady::now();
    auto cb = win.HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, now);
    auto hp = win.SealHostPayload(now);
    legs += Since(start);
    if (!client->VerifyConfirmB(cb->Rendezvous, cb->From, cb->Mac) ||
        !client->OpenHostPayload(hp->Rendezvous, hp->From, hp->Sealed)) {
      std::fprintf(stderr, "pairing failed\n");
      return 1;
    }
    auto dp = client->SealDevicePayload("", device.public_key, "Bench Device");
    const Bytes claim = ClaimBytes(kClaimClientDomain, opened.code.Rendezvous, kPrincipal, win.HostID(),
                                   host.public_key, device.public_key);
    const auto sig = *crypto::Ed25519Sign(device.secret_key, claim);
    start = Steady::now();
    auto offer = win.HandleDevicePayload(dp->Rendezvous, dp->From, dp->Sealed, now);
    auto accept = win.VerifyClaimOffer(now, opened.code.Rendezvous, kPrincipal, device.public_key, sig);
    legs += Since(start);
    if (!offer || !accept) {
      std::fprintf(stderr, "pairing failed\n");
      return 1;
    }
    legs_s.push_back(legs);
    start = Steady::now();
    (void)DeriveW(opened.code.Rendezvous, opened.code.Secret);
    scrypt_s.push_back(Since(start));
  }
  const Bytes message(200, std::byte{7});
  const auto reference_sig = *crypto::Ed25519Sign(host.secret_key, message);
  constexpr int kVerifies = 2000;
  auto start = Steady::now();
  for (int i = 0; i < kVerifies; ++i) {
    if (!crypto::Ed25519Verify(host.public_key, message, reference_sig)) return 1;
  }
  const double verify = Since(start) / kVerifies;
  const double open = UpperMedian(open_s), legs = UpperMedian(legs_s), scrypt = UpperMedian(scrypt_s);
  std::printf("window open (codes + scrypt): %.3f ms\n", open * 1e3);
  std::printf("host legs (pake-a to claim):   %.3f ms\n", legs * 1e3);
  std::printf("scrypt alone:                  %.3f ms (%.1f%% of one pairing)\n", scrypt * 1e3,
              100.0 * scrypt / (open + legs));
  std::printf("Ed25519 verify:                %.1f us (%.0f per second)\n", verify * 1e6, 1.0 / verify);
  std::printf("one pairing / one verify:      %.0f\n", (open + legs) / verify);
  return 0;
}

// One pairing's cost on the host: opening a window (two codes, one scrypt of 32 MiB) and its
// legs (pake-a, confirm-a, the sealed host payload, the device payload, the claim), the device's
// side prepared outside the timing. Each round times one pairing and a batch of Ed25519
// verifications, in alternating order. Printed: the median of each part, the scrypt share of a
// pairing (each round's scrypt over that round's pairing), and a pairing against one verify
// (each round's pairing over that round's verify), each ratio beside the absolute times.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/client.h"
#include "p2p/pairing/spake2.h"
#include "p2p/pairing/window.h"
#include "bench_timing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Median;
using kiv::bench::PairRounds;
using kiv::bench::Paired;
using kiv::bench::Seconds;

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
  const Bytes message(200, std::byte{7});
  const auto reference_sig = *crypto::Ed25519Sign(host.secret_key, message);
  constexpr int kVerifies = 200;
  // Each round's window open, legs, pairing (the two together) and scrypt alone, warm-up included.
  std::vector<double> open_s, legs_s, pairing_s, scrypt_s;
  bool failed = false;
  auto verify = [&] {
    return Seconds([&] {
             for (int i = 0; i < kVerifies; ++i) {
               if (!crypto::Ed25519Verify(host.public_key, message, reference_sig)) std::abort();
             }
           }) /
           kVerifies;
  };
  auto pairing = [&] {
    auto start = Steady::now();
    auto opened = Window::NewWindowUntil(host.secret_key, now, now + std::chrono::seconds(600), info);
    const double open = Since(start);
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
      failed = true;
    }
    auto dp = client->SealDevicePayload("", device.public_key, "Bench Device");
    const Bytes claim = ClaimBytes(kClaimClientDomain, opened.code.Rendezvous, kPrincipal, win.HostID(),
                                   host.public_key, device.public_key);
    const auto sig = *crypto::Ed25519Sign(device.secret_key, claim);
    start = Steady::now();
    auto offer = win.HandleDevicePayload(dp->Rendezvous, dp->From, dp->Sealed, now);
    auto accept = win.VerifyClaimOffer(now, opened.code.Rendezvous, kPrincipal, device.public_key, sig);
    legs += Since(start);
    if (!offer || !accept) failed = true;
    start = Steady::now();
    (void)DeriveW(opened.code.Rendezvous, opened.code.Secret);
    open_s.push_back(open);
    legs_s.push_back(legs);
    pairing_s.push_back(open + legs);
    scrypt_s.push_back(Since(start));
    return open + legs;
  };
  const Paired per_verify = Interleave(1, 9, verify, pairing);
  if (failed) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  // Each round's scrypt over that round's pairing, the warm-up round left out as Interleave
  // leaves out its ratio.
  const Paired share = PairRounds(pairing_s, scrypt_s, 1);
  open_s.erase(open_s.begin());
  legs_s.erase(legs_s.begin());
  std::printf("window open (codes + scrypt): %.3f ms (median)\n", Median(open_s) * 1e3);
  std::printf("host legs (pake-a to claim):   %.3f ms (median)\n", Median(legs_s) * 1e3);
  verdicts.PrintPaired("scrypt share", "scrypt alone", "one pairing (window open + host legs)", share, Figure::kSeconds,
              "scrypt is all of a pairing's host cost");
  verdicts.PrintPaired("one pairing against one verify", "one pairing", "one Ed25519 verify", per_verify, Figure::kSeconds,
              "a pairing costs one Ed25519 verify; the ratio is how many verifies one pairing costs");
  verdicts.Print();
  return 0;
}

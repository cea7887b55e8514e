// The password an off ceremony mints reaches the owner and nothing else: no copy of it is left
// in freed memory by the session that handed it over. Runs on the scanning allocator of
// freed_scan_testing; the password's random draw is fixed, so that a second ceremony mints the
// password the first one showed and the scan knows what to look for.
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/secret/freed_scan_testing.h"
#include "p2p/hostadapter/policysession.h"
#include "p2p/hostadapter/policysession_testing.h"

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;
using ::kiv::testing::FreedMemoryScan;

// Every draw of the password's size gets the same bytes; all other draws stay random.
void FixedPasswordDraw(void* buf, std::size_t size) {
  if (size == static_cast<std::size_t>(pairing::kUnattendedPasswordSymbols)) {
    auto* out = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(7 * i + 3);
    return;
  }
  randombytes_sysrandom_implementation.buf(buf, size);
}
std::uint32_t SysRandom() { return randombytes_sysrandom_implementation.random(); }
const char* Name() { return "fixed-password-draw"; }
randombytes_implementation kFixedPasswordDraws = {Name, SysRandom, nullptr, nullptr, FixedPasswordDraw, nullptr};
const bool kInstalled = randombytes_set_implementation(&kFixedPasswordDraws) == 0;

// One off ceremony on a freshly attached session; the password handed over, wiped by the caller.
std::string OffPassword(const std::string& name) {
  SessionWorld w(name);
  w.Start();
  EXPECT_TRUE(w.session->SetServing(w.store->NewFilePolicyProvider(&w.clock)));
  FakeDuplex* ch = w.AttachRequired(0, 9);
  if (ch == nullptr) return {};
  ownerauth::Event result;
  std::thread owner([&] { result = w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
  EXPECT_TRUE(ServeOff(w.service, ch, 9));
  owner.join();
  EXPECT_EQ(result.Outcome, "done");
  std::string password;
  if (result.Password) password.swap(*result.Password);
  return password;
}

TEST(PolicySessionFreed, AnOffCeremonyLeavesNoCopyOfThePasswordInFreedMemory) {
  ASSERT_TRUE(kInstalled);
  std::string first = OffPassword("freed-first");
  ASSERT_GE(first.size(), FreedMemoryScan::kWindow);
  {
    FreedMemoryScan scan(AsBytes(first));
    {
      std::string again = OffPassword("freed-again");
      EXPECT_EQ(again, first);
      Wipe(again);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(first);
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

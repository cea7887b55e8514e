#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/ranked_mutex.h"
#include "clients/currentstate/frontier.h"
#include "clients/providers/providers.h"

namespace kiv::clients::providers {
namespace {

ProviderSet Set(const char* platform, bool rdp, bool vnc) {
  auto set = NewProviderSet(platform, rdp, vnc, true);
  if (!set) ADD_FAILURE() << set.error().Text();
  return set ? *set : ProviderSet{};
}

void ExpectRefused(const Status& st, const Error& want) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(want)) << st.error().Text();
}

TEST(CustodyGateway, AuthorizesEachAttemptOnce) {
  auto token = NewCustodyToken();
  CustodyGateway gateway(Set("windows", true, true), token);
  const CustodyAuthority authority{token};
  EXPECT_TRUE(gateway.AuthorizeDirect(authority, "vnc", "session-1/1"));
  ExpectRefused(gateway.AuthorizeDirect(authority, "vnc", "session-1/1"), ErrAttemptConsumed());
  ExpectRefused(gateway.AuthorizeDirect(authority, "vnc", "session-1/1"), ErrAttemptConsumed());
  // The same attempt key for another provider, and the next generation, each once.
  EXPECT_TRUE(gateway.AuthorizeDirect(authority, "ssh", "session-1/1"));
  ExpectRefused(gateway.AuthorizeDirect(authority, "ssh", "session-1/1"), ErrAttemptConsumed());
  EXPECT_TRUE(gateway.AuthorizeDirect(authority, "vnc", "session-1/2"));
}

TEST(CustodyGateway, RefusalTable) {
  auto token = NewCustodyToken();
  const CustodyAuthority mine{token};
  const CustodyAuthority foreign{NewCustodyToken()};
  const CustodyAuthority empty{};
  const std::string longest(255, 'k');
  const std::string too_long(256, 'k');
  // 128 two-byte characters: 256 bytes although only 128 characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";

  struct Case {
    const char* name;
    ProviderSet set;
    bool absent_gateway;
    CustodyAuthority authority;
    std::string provider;
    std::string key;
    const Error* want;  // null: authorized
  };
  const Case cases[] = {
      {"authorized", Set("linux", true, true), false, mine, "rdp", "s/1", nullptr},
      {"255-byte key", Set("linux", true, true), false, mine, "rdp", longest, nullptr},
      {"256-byte key", Set("linux", true, true), false, mine, "rdp", too_long, &ErrUnauthorizedRole()},
      {"256 bytes in 128 characters", Set("linux", true, true), false, mine, "rdp", wide, &ErrUnauthorizedRole()},
      {"empty key", Set("linux", true, true), false, mine, "rdp", "", &ErrUnauthorizedRole()},
      {"foreign token", Set("linux", true, true), false, foreign, "rdp", "s/1", &ErrUnauthorizedRole()},
      {"no token", Set("linux", true, true), false, empty, "rdp", "s/1", &ErrUnauthorizedRole()},
      {"absent gateway", ProviderSet{}, true, mine, "rdp", "s/1", &ErrUnauthorizedRole()},
      {"absent gateway, no token", ProviderSet{}, true, empty, "rdp", "s/1", &ErrUnauthorizedRole()},
      // The role is judged before the provider.
      {"foreign token, unknown provider", Set("linux", true, true), false, foreign, "telnet", "s/1",
       &ErrUnauthorizedRole()},
      {"desktop provider off", Set("linux", false, true), false, mine, "rdp", "s/1", &ErrIntegrationUnavailable()},
      {"unknown provider", Set("linux", true, true), false, mine, "telnet", "s/1", &ErrIntegrationUnavailable()},
      {"mobile ssh", Set("ios", true, true), false, mine, "ssh", "s/1", &ErrIntegrationUnavailable()},
      {"mobile rdp off", Set("ios", false, true), false, mine, "rdp", "s/1", &ErrMobileStub()},
      {"mobile vnc off", Set("android", true, false), false, mine, "vnc", "s/1", &ErrMobileStub()},
      {"mobile rdp on", Set("android", true, false), false, mine, "rdp", "s/1", nullptr},
      {"mobile stream off", Set("ios", true, true), false, mine, "stream", "s/1", &ErrIntegrationUnavailable()},
      {"ios stream on", *Set("ios", true, true).WithIOSStream(true), false, mine, "stream", "s/1", nullptr},
      {"zero set", ProviderSet{}, false, mine, "ssh", "s/1", &ErrIntegrationUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustodyGateway absent;
    CustodyGateway present(c.set, token);
    CustodyGateway& gateway = c.absent_gateway ? absent : present;
    Status st = gateway.AuthorizeDirect(c.authority, c.provider, c.key);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ExpectRefused(st, *c.want);
      // A refusal consumes nothing: the rightful authority may still use the key, where the
      // provider allows it.
      if (c.want->SameAs(ErrUnauthorizedRole()) && !c.absent_gateway && !c.key.empty() &&
          c.key.size() <= kMaxAttemptKeyBytes && c.set.Allows(c.provider)) {
        EXPECT_TRUE(gateway.AuthorizeDirect(mine, c.provider, c.key));
      }
    }
  }
}

// The gateway's lock ranks above the frontiers' (and so above the session manager's and the
// focus arbiter's): a caller holding one may still authorize. Debug builds abort on a lock taken
// out of rank order.
TEST(CustodyGateway, AuthorizesUnderTheHighestLockOfItsCallers) {
  auto token = NewCustodyToken();
  CustodyGateway gateway(Set("windows", true, true), token);
  sync::RankedMutex frontier(currentstate::kFrontierLockRank, "test.frontier");
  std::lock_guard hold(frontier);
  EXPECT_TRUE(gateway.AuthorizeDirect(CustodyAuthority{token}, "ssh", "s/1"));
}

// Many threads authorize the same attempts at the same moment: each key succeeds exactly once.
// Every round lines the threads up at a barrier and they walk the round's keys in the same
// order, so that each key is contended by all of them at once.
TEST(CustodyGateway, ConcurrentCallersAuthorizeEachKeyOnce) {
  auto token = NewCustodyToken();
  CustodyGateway gateway(Set("windows", true, true), token);
  const CustodyAuthority authority{token};
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  constexpr int kKeys = 20;
  const char* const providers[] = {"rdp", "ssh", "vnc", "stream"};
  constexpr int kAttempts = kRounds * kKeys * 4;
  std::vector<std::atomic<int>> wins(kAttempts);
  std::atomic<int> consumed{0};
  std::atomic<int> other{0};
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        for (int k = 0; k < kKeys; ++k) {
          for (int p = 0; p < 4; ++p) {
            std::string key = "session-" + std::to_string(k) + "/" + std::to_string(r + 1);
            Status st = gateway.AuthorizeDirect(authority, providers[p], key);
            if (st) {
              wins[(r * kKeys + k) * 4 + p].fetch_add(1);
            } else if (st.error().SameAs(ErrAttemptConsumed())) {
              consumed.fetch_add(1);
            } else {
              other.fetch_add(1);
            }
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int wrong = 0;
  for (int i = 0; i < kAttempts; ++i) wrong += wins[i].load() != 1;
  EXPECT_EQ(wrong, 0) << "attempts not authorized exactly once";
  EXPECT_EQ(consumed.load(), kAttempts * (kThreads - 1));
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace kiv::clients::providers

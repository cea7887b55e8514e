#include "base/secret/secret.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv {
namespace {

bool AllZero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

// Records every buffer a Secret releases, copied at the moment of release.
struct Released {
  const std::byte* address;
  Bytes contents;
};
std::vector<Released>* released = nullptr;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    released = &log_;
    detail::SetSecretReleaseObserverForTest([](ByteView wiped) {
      released->push_back({wiped.data(), Bytes(wiped.begin(), wiped.end())});
    });
  }
  void TearDown() override {
    detail::SetSecretReleaseObserverForTest(nullptr);
    released = nullptr;
  }
  std::vector<Released> log_;
};

TEST_F(SecretTest, HoldsACopyOfItsBytes) {
  Bytes source = ToBytes("correct horse battery staple");
  Secret s(source);
  ASSERT_EQ(s.size(), source.size());
  EXPECT_NE(s.data(), source.data());
  EXPECT_EQ(ToString(s.View()), "correct horse battery staple");
  source[0] = std::byte{'X'};
  EXPECT_EQ(ToString(s.View()), "correct horse battery staple");

  Secret empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(Secret(ByteView{}).empty());
}

// Sizes about page boundaries: every byte copied, none lost to the zeros after them.
TEST_F(SecretTest, HoldsEveryByteAtPageBoundaries) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t size : {std::size_t{1}, page - 1, page, page + 1, 3 * page + 5}) {
    SCOPED_TRACE(size);
    Bytes source(size);
    for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<std::byte>(i % 251 + 1);
    Secret s(source);
    ASSERT_EQ(s.size(), size);
    EXPECT_TRUE(std::ranges::equal(s.View(), source));
    EXPECT_TRUE(s.Clone() == s);
    Secret zeroed = Secret::Zeroed(size);
    ASSERT_EQ(zeroed.size(), size);
    EXPECT_TRUE(AllZero(zeroed.View()));
  }
}

TEST_F(SecretTest, CloneIsAnIndependentCopy) {
  Secret a(AsBytes("key material"));
  Secret b = a.Clone();
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.data(), b.data());
  b.Mutable()[0] = std::byte{'K'};
  EXPECT_EQ(ToString(a.View()), "key material");
  EXPECT_EQ(ToString(b.View()), "Key material");
}

TEST_F(SecretTest, RandomSecretsAreFreshAndFullLength) {
  Secret a = Secret::Random(32);
  Secret b = Secret::Random(32);
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(AllZero(a.View()));
  EXPECT_TRUE(Secret::Random(0).empty());

  Secret z = Secret::Zeroed(16);
  ASSERT_EQ(z.size(), 16u);
  EXPECT_TRUE(AllZero(z.View()));
}

TEST_F(SecretTest, DestructionWipesTheWholeBuffer) {
  const std::byte* address = nullptr;
  {
    Secret s(AsBytes("hunter2"));
    address = s.data();
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].address, address);
  EXPECT_GE(log_[0].contents.size(), 7u);
  EXPECT_TRUE(AllZero(log_[0].contents));
}

TEST_F(SecretTest, MoveLeavesTheSourceEmptyAndAssignmentWipesTheOldBytes) {
  Secret a(AsBytes("first"));
  const std::byte* a_bytes = a.data();
  Secret b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), a_bytes);
  EXPECT_EQ(ToString(b.View()), "first");
  EXPECT_TRUE(log_.empty());  // nothing was copied, so nothing needed wiping

  Secret c(AsBytes("second"));
  const std::byte* c_bytes = c.data();
  c = std::move(b);
  EXPECT_EQ(ToString(c.View()), "first");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].address, c_bytes);
  EXPECT_TRUE(AllZero(log_[0].contents));

  c.Wipe();
  EXPECT_TRUE(c.empty());
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].address, a_bytes);
  EXPECT_TRUE(AllZero(log_[1].contents));
}

// Reused in place: the whole old buffer zeroed (also past the old size), the new size within it,
// nothing released; a size past the buffer, or an empty secret, changes nothing.
TEST_F(SecretTest, ReusedInPlaceOnlyWithinItsBuffer) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Secret s(Bytes(page + 10, std::byte{0x5a}));
  const std::byte* at = s.data();
  const bool locked = s.Locked();
  const std::size_t sizes[] = {2 * page, 1, page + 10};
  for (std::size_t size : sizes) {
    ASSERT_TRUE(s.ReuseZeroed(size)) << size;
    EXPECT_EQ(s.data(), at);
    EXPECT_EQ(s.size(), size);
    EXPECT_EQ(s.Locked(), locked);
    EXPECT_TRUE(AllZero(ByteView(s.data(), 2 * page))) << size;
    std::fill(s.Mutable().begin(), s.Mutable().end(), std::byte{0x77});
  }
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(s.ReuseZeroed(2 * page + 1));
  EXPECT_EQ(s.size(), page + 10);
  EXPECT_EQ(s.View()[0], std::byte{0x77});
  EXPECT_FALSE(s.ReuseZeroed(0));
  Secret empty;
  EXPECT_FALSE(empty.ReuseZeroed(1));
  EXPECT_TRUE(empty.empty());
}

TEST_F(SecretTest, LockedInMemoryWhereAllowed) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  const auto page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  if (geteuid() != 0 && limit.rlim_cur < 4 * page) GTEST_SKIP() << "memory locking not allowed here";
  Secret s = Secret::Random(64);
  EXPECT_TRUE(s.Locked());
  Secret moved(std::move(s));
  EXPECT_TRUE(moved.Locked());
  EXPECT_FALSE(s.Locked());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(Secret().Locked());
}

TEST_F(SecretTest, EqualityComparesContentsAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false},
      {"", "", true},       {"", "a", false},      {std::string(100, 'x'), std::string(100, 'x'), true},
      {"\x01" + std::string(63, 'x'), "\x02" + std::string(63, 'x'), false},
  };
  for (const auto& c : cases) {
    Secret a(AsBytes(c.a)), b(AsBytes(c.b));
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(a != b, !c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(a.Equals(AsBytes(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST_F(SecretTest, FormattingNeverShowsTheBytes) {
  Secret s(AsBytes("hunter2"));
  EXPECT_EQ(fmt::format("{}", s), "Secret{redacted}");
  EXPECT_EQ(fmt::format("[{:>18}]", s), "[  Secret{redacted}]");
  EXPECT_EQ(fmt::format("key={} end", s), "key=Secret{redacted} end");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "Secret{redacted}");
  EXPECT_EQ(::testing::PrintToString(s), "Secret{redacted}");
  EXPECT_EQ(fmt::format("{}", Secret()), "Secret{redacted}");
}

}  // namespace

namespace outbound {
// A secret-holding type of another component, named the way that component chose.
class Policy {
 public:
  explicit Policy(std::string proxy_password) : proxy_password_(std::move(proxy_password)) {}
  const std::string& password() const { return proxy_password_; }

 private:
  KIV_REDACTED_AS(Policy, "outbound.Policy")
  std::string proxy_password_;
};

struct DeviceKeyLease {
  KIV_REDACTED(DeviceKeyLease)
  Secret key;
};
}  // namespace outbound

namespace {

static_assert(Redacted<Secret>);
static_assert(Redacted<outbound::Policy>);
static_assert(!Redacted<int>);
static_assert(!Redacted<std::string>);

TEST(RedactedTest, OtherTypesGetTheSameForm) {
  outbound::Policy policy("p4ssw0rd");
  EXPECT_EQ(fmt::format("{}", policy), "outbound.Policy{redacted}");
  std::ostringstream os;
  os << policy;
  EXPECT_EQ(os.str(), "outbound.Policy{redacted}");
  EXPECT_EQ(RedactedText<outbound::Policy>(), "outbound.Policy{redacted}");
  EXPECT_EQ(os.str().find(policy.password()), std::string::npos);

  outbound::DeviceKeyLease lease{Secret(AsBytes("device key"))};
  EXPECT_EQ(fmt::format("{}", lease), "DeviceKeyLease{redacted}");
  EXPECT_EQ(::testing::PrintToString(lease), "DeviceKeyLease{redacted}");
}

TEST(WipeTest, WipesBuffersHeldOutsideASecret) {
  Bytes bytes = ToBytes("a plaintext that lived in a vector");
  bytes.reserve(100);
  const std::byte* storage = bytes.data();
  const std::size_t capacity = bytes.capacity();
  Wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(bytes.data(), storage);  // the storage is kept, so it can be inspected
  EXPECT_TRUE(AllZero(ByteView(storage, capacity)));

  std::string text = "a password typed into a dialog, longer than the small buffer";
  const char* chars = text.data();
  const std::size_t text_capacity = text.capacity();
  Wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), chars);
  EXPECT_TRUE(AllZero(AsBytes(std::string_view(chars, text_capacity))));
}

}  // namespace
}  // namespace kiv

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/crypto/crypto_testing.h"

namespace kiv::crypto {
namespace {

using testing::Hex;
using testing::Range;
using testing::Repeat;
using testing::ToHex;

const std::string kAbc = "abc";
const std::string k56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k112 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
    "opqrstnopqrstu";

// FIPS 180 examples.
struct HashCase {
  std::string message, sha256, sha1;
} const kHashCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {k56, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {k112, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "a49b2446a02c645bf419f995b67091253a04a259"},
};

TEST(HashTest, Fips180Vectors) {
  for (const auto& c : kHashCases) {
    EXPECT_EQ(ToHex(Sha256(AsBytes(c.message))), c.sha256) << c.message;
    EXPECT_EQ(ToHex(Sha1(AsBytes(c.message))), c.sha1) << c.message;
  }
}

TEST(HashTest, IncrementalMatchesOneShotForAnySplit) {
  for (const auto& c : kHashCases) {
    for (std::size_t chunk : {1u, 3u, 55u, 64u, 1000u}) {
      Sha256Hasher h;
      ByteView rest = AsBytes(c.message);
      while (!rest.empty()) {
        const std::size_t n = std::min(chunk, rest.size());
        h.Update(rest.first(n));
        rest = rest.subspan(n);
      }
      EXPECT_EQ(ToHex(h.Digest()), c.sha256) << c.message << " in chunks of " << chunk;
    }
  }
}

TEST(HashTest, IncrementalMillionAs) {
  const std::string thousand(1000, 'a');
  Sha256Hasher h;
  for (int i = 0; i < 1000; ++i) h.Update(AsBytes(thousand));
  EXPECT_EQ(ToHex(h.Digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HashTest, DigestDoesNotDisturbTheRunningHash) {
  Sha256Hasher h;
  h.Update(AsBytes("ab"));
  Sha256Hasher fork = h;
  EXPECT_EQ(h.Digest(), Sha256(AsBytes("ab")));
  h.Update(AsBytes("c"));
  EXPECT_EQ(ToHex(h.Digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fork.Digest(), Sha256(AsBytes("ab")));
}

// Byte-oriented messages of the NIST SHA-256 short-message vectors, fed whole and a byte at a time.
TEST(HashTest, NistShortMessageVectors) {
  struct Case {
    std::string message, digest;
  } const cases[] = {
      {"d3", "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
      {"11af", "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
      {"b4190e", "dff2e73091f6c05e528896c4c831b9448653dc2ff043528f6769437bc7b975c2"},
      {"74ba2521", "b16aa56be3880d18cd41e68384cf1ec8c17680c45a02b1575dc1518923ae8b0e"},
  };
  for (const auto& c : cases) {
    const Bytes message = Hex(c.message);
    EXPECT_EQ(ToHex(Sha256(message)), c.digest) << c.message;
    Sha256Hasher whole;
    whole.Update(message);
    EXPECT_EQ(ToHex(whole.Digest()), c.digest) << c.message;
    Sha256Hasher bytes;
    for (std::size_t i = 0; i < message.size(); ++i) bytes.Update(ByteView(message).subspan(i, 1));
    EXPECT_EQ(ToHex(bytes.Digest()), c.digest) << c.message;
  }
}

// Every cut of a message spanning several blocks into three parts, empty parts included, gives the
// message's digest: the buffered tail of one update must be completed by the next.
TEST(HashTest, EveryCutOfAMultiBlockMessage) {
  Bytes message;
  for (unsigned i = 0; i < 300; ++i) message.push_back(static_cast<std::byte>((i * 7 + 3) % 256));
  const std::string want = "04773f8726c81cafcfa1a09a82664b98b00d2021031a1715bca1154f2dad3472";
  const ByteView all(message);
  for (std::size_t a = 0; a <= all.size(); ++a) {
    for (std::size_t b : {a, a + 1, a + 63, a + 64, a + 65, all.size()}) {
      if (b > all.size()) continue;
      Sha256Hasher h;
      h.Update(all.first(a)).Update(all.subspan(a, b - a)).Update(all.subspan(b));
      ASSERT_EQ(ToHex(h.Digest()), want) << "cut at " << a << " and " << b;
    }
  }
}

TEST(HashTest, DigestTwiceAndEmptyUpdates) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  Sha256Hasher h;
  EXPECT_EQ(ToHex(h.Digest()), empty);
  h.Update({});
  EXPECT_EQ(ToHex(h.Digest()), empty);
  h.Update(AsBytes(kAbc));
  h.Update({});
  EXPECT_EQ(ToHex(h.Digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(h.Digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A copy carries the running digest and then goes its own way; a moved-from hasher starts again
// from no input; assignment replaces whatever the target held.
TEST(HashTest, CopiesAndMovesOfARunningHash) {
  const Sha256Digest ab = Sha256(AsBytes("ab"));
  const Sha256Digest abxyz = Sha256(AsBytes("abxyz"));
  const Sha256Digest xyz = Sha256(AsBytes("xyz"));
  const Sha256Digest empty = Sha256({});

  Sha256Hasher running;
  running.Update(AsBytes("ab"));

  Sha256Hasher assigned;
  assigned.Update(AsBytes("something else"));
  assigned = running;  // over a hasher with input of its own
  assigned.Update(AsBytes("xyz"));
  EXPECT_EQ(assigned.Digest(), abxyz);
  EXPECT_EQ(running.Digest(), ab);

  Sha256Hasher fresh;
  assigned = fresh;  // a hasher with no input yet
  EXPECT_EQ(assigned.Digest(), empty);
  assigned.Update(AsBytes("xyz"));
  EXPECT_EQ(assigned.Digest(), xyz);

  Sha256Hasher into_fresh;
  into_fresh = running;
  EXPECT_EQ(into_fresh.Digest(), ab);

  const Sha256Hasher& self = running;
  running = self;
  EXPECT_EQ(running.Digest(), ab);

  Sha256Hasher moved(std::move(running));
  EXPECT_EQ(moved.Digest(), ab);
  EXPECT_EQ(running.Digest(), empty);  // NOLINT(bugprone-use-after-move): the documented state
  running.Update(AsBytes("xyz"));
  EXPECT_EQ(running.Digest(), xyz);

  Sha256Hasher move_assigned;
  move_assigned.Update(AsBytes("dropped"));
  move_assigned = std::move(moved);
  move_assigned.Update(AsBytes("xyz"));
  EXPECT_EQ(move_assigned.Digest(), abxyz);
  EXPECT_EQ(moved.Digest(), empty);  // NOLINT(bugprone-use-after-move): the documented state
  Sha256Hasher copy_of_moved(moved);
  copy_of_moved.Update(AsBytes("ab"));
  EXPECT_EQ(copy_of_moved.Digest(), ab);
}

// The pair gives each input's own digest: the FIPS examples against one another and themselves,
// the million a's beside a short input.
TEST(HashTest, PairGivesEachInputsDigest) {
  for (const auto& a : kHashCases) {
    for (const auto& b : kHashCases) {
      const auto [da, db] = Sha256Pair(AsBytes(a.message), AsBytes(b.message));
      EXPECT_EQ(ToHex(da), a.sha256) << a.message << " beside " << b.message;
      EXPECT_EQ(ToHex(db), b.sha256) << b.message << " beside " << a.message;
    }
  }
  const std::string million(1000000, 'a');
  const auto [long_first, short_second] = Sha256Pair(AsBytes(million), AsBytes(kAbc));
  EXPECT_EQ(ToHex(long_first), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(ToHex(short_second), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto [short_first, long_second] = Sha256Pair(AsBytes(kAbc), AsBytes(million));
  EXPECT_EQ(ToHex(short_first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(long_second), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Against Sha256 on random inputs of every length about the padding's edges (55, 56, 63, 64 bytes
// into a block), with as many blocks in step as apart, and on large ones.
TEST(HashTest, PairAgreesWithSha256) {
  std::mt19937 random(5303);
  auto bytes = [&](std::size_t n) {
    Bytes out(n);
    for (std::byte& b : out) b = static_cast<std::byte>(random() & 0xff);
    return out;
  };
  for (std::size_t n = 0; n <= 260; ++n) {
    const Bytes a = bytes(n);
    for (std::size_t m : {n, std::size_t{0}, n / 2, n + 1, 260 - n, n + 64, std::size_t{1000}}) {
      const Bytes b = bytes(m);
      const auto [da, db] = Sha256Pair(a, b);
      ASSERT_EQ(ToHex(da), ToHex(Sha256(a))) << n << " beside " << m;
      ASSERT_EQ(ToHex(db), ToHex(Sha256(b))) << m << " beside " << n;
    }
  }
  const Bytes big = bytes(700000), bigger = bytes(730011);
  const auto [d_big, d_bigger] = Sha256Pair(big, bigger);
  EXPECT_EQ(d_big, Sha256(big));
  EXPECT_EQ(d_bigger, Sha256(bigger));
  // One input twice.
  const auto [same_a, same_b] = Sha256Pair(big, big);
  EXPECT_EQ(same_a, Sha256(big));
  EXPECT_EQ(same_b, Sha256(big));
}

// Memory whose end is followed by an unmapped page, so that reading a byte past what is placed at
// its end faults.
class PageEnd {
 public:
  explicit PageEnd(std::size_t pages)
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), size_(pages * page_) {
    void* p = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<std::byte*>(p);
    if (mprotect(base_ + size_, page_, PROT_NONE) != 0) {
      munmap(base_, size_ + page_);
      base_ = nullptr;
    }
  }
  ~PageEnd() {
    if (base_) munmap(base_, size_ + page_);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  bool ok() const { return base_ != nullptr; }
  // `bytes` copied so that their last byte is the last one before the unmapped page.
  ByteView Place(ByteView bytes) {
    std::byte* at = base_ + size_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return ByteView(at, bytes.size());
  }

 private:
  std::size_t page_, size_;
  std::byte* base_ = nullptr;
};

// Inputs that end where readable memory ends, of every length about the block and padding edges
// and so at every alignment: the pair reads each input's own bytes and nothing past them.
TEST(HashTest, PairReadsNothingPastTheInputs) {
  PageEnd first(2), second(2);
  ASSERT_TRUE(first.ok() && second.ok());
  std::mt19937 random(5304);
  for (std::size_t n = 0; n <= 300; ++n) {
    Bytes a(n), b((n * 7 + 13) % 301);
    for (std::byte& x : a) x = static_cast<std::byte>(random());
    for (std::byte& x : b) x = static_cast<std::byte>(random());
    const ByteView at_end_a = first.Place(a), at_end_b = second.Place(b);
    const auto [da, db] = Sha256Pair(at_end_a, at_end_b);
    ASSERT_EQ(da, Sha256(a)) << n;
    ASSERT_EQ(db, Sha256(b)) << n;
    const auto [again, same] = Sha256Pair(at_end_a, at_end_a);
    ASSERT_EQ(again, Sha256(a)) << n;
    ASSERT_EQ(same, Sha256(a)) << n;
  }
}

// RFC 4231 test cases 1-7 (case 5 compares the 128-bit truncation it publishes).
TEST(HmacTest, Rfc4231Vectors) {
  const std::string large_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key "
      "needs to be hashed before being used by the HMAC algorithm.";
  struct Case {
    Bytes key, data;
    std::string mac;
  } const cases[] = {
      {Repeat(0x0b, 20), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Range(0x01, 0x19), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Repeat(0x0c, 20), ToBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Repeat(0xaa, 131), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Repeat(0xaa, 131), ToBytes(large_key_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string mac = ToHex(HmacSha256(c.key, c.data));
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << "case " << n;
  }
}

// RFC 5869 test cases 1-3.
TEST(HkdfTest, Rfc5869Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
  } const cases[] = {
      {Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Repeat(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    Secret prk = HkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk.View()), c.prk) << "case " << n;
    auto okm = HkdfSha256Expand(prk.View(), c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << "case " << n;
    EXPECT_EQ(ToHex(okm->View()), c.okm) << "case " << n;
    auto one_call = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(one_call.has_value()) << "case " << n;
    EXPECT_EQ(ToHex(one_call->View()), c.okm) << "case " << n;
  }
}

TEST(HkdfTest, EmptyInputKeyMaterialAndLongestOutput) {
  // HKDF allows an empty IKM; its PRK is HMAC(salt, "").
  const Bytes salt = ToBytes("salt");
  Secret prk = HkdfSha256Extract(salt, {});
  EXPECT_EQ(ToHex(prk.View()), ToHex(HmacSha256(salt, {})));
  auto okm = HkdfSha256({}, salt, ToBytes("info"), 32);
  ASSERT_TRUE(okm.has_value());
  EXPECT_TRUE(*okm == *HkdfSha256Expand(prk.View(), ToBytes("info"), 32));

  auto longest = HkdfSha256(ToBytes("ikm"), salt, {}, 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32);
  // A prefix of a longer output is the shorter output.
  auto shorter = HkdfSha256(ToBytes("ikm"), salt, {}, 100);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_TRUE(shorter->Equals(longest->View().first(100)));
}

TEST(HkdfTest, RefusesLengthsOutsideTheRfcRange) {
  const Bytes prk = Repeat(0x01, 32);
  for (std::size_t length : {std::size_t{0}, std::size_t{255 * 32 + 1}}) {
    auto a = HkdfSha256Expand(prk, {}, length);
    ASSERT_FALSE(a.has_value()) << length;
    EXPECT_TRUE(Is(a.error(), ErrInvalidParameters()));
    auto b = HkdfSha256(prk, {}, {}, length);
    ASSERT_FALSE(b.has_value()) << length;
    EXPECT_TRUE(Is(b.error(), ErrInvalidParameters()));
  }
  auto short_prk = HkdfSha256Expand(Repeat(0x01, 31), {}, 32);
  ASSERT_FALSE(short_prk.has_value());
  EXPECT_TRUE(Is(short_prk.error(), ErrInvalidParameters()));
}

TEST(RandomTest, FreshBytesOfTheRequestedSize) {
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32));
  EXPECT_TRUE(RandomBytes(0).empty());
  Bytes filled(64);
  RandomFill(filled);
  EXPECT_NE(filled, Bytes(64));
}

TEST(ConstantTimeEqualTest, ComparesContentsAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  } const cases[] = {
      {"", "", true},       {"a", "a", true},   {"a", "b", false},
      {"abc", "ab", false}, {"", "a", false},   {std::string(33, 'z'), std::string(33, 'z'), true},
      {std::string(32, 'z') + "y", std::string(33, 'z'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(AsBytes(c.a), AsBytes(c.b)), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kiv::crypto

#include "host/broker/streamconsole/wts.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::broker {

using streamtypes::StreamConsoleFacts;

namespace {

namespace wire = streamtypes::wire;

// The user tag as the console's own readings define it, from the names' UTF-16 units.
std::array<uint8_t, 32> TagOf(std::u16string_view user, std::u16string_view domain) {
  std::array<std::byte, 78> buffer{};
  for (size_t i = 0; i < user.size(); ++i) {
    buffer[2 * i] = std::byte(user[i] & 0xFF);
    buffer[2 * i + 1] = std::byte(user[i] >> 8);
  }
  for (size_t i = 0; i < domain.size(); ++i) {
    buffer[42 + 2 * i] = std::byte(domain[i] & 0xFF);
    buffer[42 + 2 * i + 1] = std::byte(domain[i] >> 8);
  }
  const crypto::Sha256Digest d = crypto::Sha256(ByteView(buffer));
  std::array<uint8_t, 32> tag{};
  std::memcpy(tag.data(), d.data(), tag.size());
  return tag;
}

platform::ConsoleSessionInfo SignedIn(std::string user, std::string domain, uint32_t lock_flags) {
  platform::ConsoleSessionInfo info;
  info.protocol = 0;
  info.connect_state = 0;
  info.user = std::move(user);
  info.domain = std::move(domain);
  info.lock_flags = lock_flags;
  info.logon_time = 133'500'000'000'000'000;
  return info;
}

TEST(ConsoleWTSReader, TheConsoleStandInsFactsDecodeAsTheirSession) {
  struct Case {
    const char* name;
    platform::ConsoleSessionInfo info;
    bool ok;
    uint8_t state;
    std::u16string user, domain;  // for the tag
  };
  platform::ConsoleSessionInfo sign_in;
  sign_in.connect_state = 1;
  platform::ConsoleSessionInfo sign_in_with_domain = sign_in;
  sign_in_with_domain.domain = "WORK";
  platform::ConsoleSessionInfo sign_in_with_logon = sign_in;
  sign_in_with_logon.logon_time = 5;
  platform::ConsoleSessionInfo remote = SignedIn("alice", "WORK", 1);
  remote.protocol = 2;
  platform::ConsoleSessionInfo disconnected = SignedIn("alice", "WORK", 1);
  disconnected.connect_state = 1;
  platform::ConsoleSessionInfo no_logon = SignedIn("alice", "WORK", 1);
  no_logon.logon_time = 0;
  const Case cases[] = {
      {"unlocked", SignedIn("alice", "WORK", 1), true, streamtypes::kConsoleStateUnlocked, u"alice", u"WORK"},
      {"locked", SignedIn("alice", "WORK", 0), true, streamtypes::kConsoleStateLocked, u"alice", u"WORK"},
      {"the sign-in screen", sign_in, true, streamtypes::kConsoleStateSignIn, u"", u""},
      {"a name of 20 characters fills its field with the NUL", SignedIn(std::string(20, 'n'), "WORK", 1), true,
       streamtypes::kConsoleStateUnlocked, std::u16string(20, u'n'), u"WORK"},
      {"a domain of 17 characters", SignedIn("alice", std::string(17, 'D'), 1), true,
       streamtypes::kConsoleStateUnlocked, u"alice", std::u16string(17, u'D')},
      {"a name beyond the BMP takes a surrogate pair", SignedIn("\xF0\x9F\x98\x80x", "WORK", 1), true,
       streamtypes::kConsoleStateUnlocked, u"\U0001F600x", u"WORK"},
      {"a name of 21 characters does not fit", SignedIn(std::string(21, 'n'), "WORK", 1), false, 0, u"", u""},
      {"a domain of 18 characters does not fit", SignedIn("alice", std::string(18, 'D'), 1), false, 0, u"", u""},
      {"a name that is not UTF-8", SignedIn("al\xFFice", "WORK", 1), false, 0, u"", u""},
      {"the lock state unknown", SignedIn("alice", "WORK", 0xFFFFFFFF), false, 0, u"", u""},
      {"a remote protocol", remote, false, 0, u"", u""},
      {"a user in a session not active", disconnected, false, 0, u"", u""},
      {"a user without a logon time", no_logon, false, 0, u"", u""},
      {"the sign-in screen with a domain", sign_in_with_domain, false, 0, u"", u""},
      {"the sign-in screen with a logon time", sign_in_with_logon, false, 0, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScriptedConsole console{platform::IdentityConfig{}};
    console.SetSession(3, c.info, {});
    ConsoleWTSReader reader(console);
    Result<StreamConsoleFacts> facts = ObserveStreamConsole(reader);
    ASSERT_EQ(facts.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(facts->session, 3u);
    EXPECT_EQ(facts->state, c.state);
    if (c.state == streamtypes::kConsoleStateSignIn) {
      EXPECT_EQ(facts->logon, 0u);
      EXPECT_EQ(facts->userTag, (std::array<uint8_t, 32>{}));
    } else {
      EXPECT_EQ(facts->logon, c.info.logon_time);
      EXPECT_EQ(facts->userTag, TagOf(c.user, c.domain));
    }
  }
}

TEST(ConsoleWTSReader, TheBuffersHaveTheirSizesAndFields) {
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  console.SetSession(7, SignedIn("bob", "HOST", 0), {});
  ConsoleWTSReader reader(console);
  EXPECT_EQ(reader.OSMajorVersion(), 10u);
  ASSERT_EQ(*reader.ActiveConsoleSessionId(), 7u);
  Result<Bytes> protocol = reader.QueryWTS(7, kWTSClientProtocolType);
  Result<Bytes> connect = reader.QueryWTS(7, kWTSConnectState);
  Result<Bytes> info = reader.QueryWTS(7, kWTSSessionInfoEx);
  ASSERT_TRUE(protocol && connect && info);
  EXPECT_EQ(protocol->size(), 2u);
  EXPECT_EQ(connect->size(), 4u);
  ASSERT_EQ(info->size(), kWTSInfoExSize);
  EXPECT_EQ(wire::Get32(info->data() + kWTSInfoLevel), 1u);
  EXPECT_EQ(wire::Get32(info->data() + kWTSInfoSessionId), 7u);
  EXPECT_EQ(wire::Get32(info->data() + kWTSInfoSessionFlags), 0u);
  EXPECT_EQ(wire::Get64(info->data() + kWTSInfoLogonTime), 133'500'000'000'000'000u);
  EXPECT_EQ(info->at(kWTSInfoUserName), std::byte{'b'});
  EXPECT_EQ(info->at(kWTSInfoDomainName + 6), std::byte{'T'});
  // Another session, or a class no reading asks for, is not answered.
  EXPECT_FALSE(reader.QueryWTS(8, kWTSSessionInfoEx));
  EXPECT_FALSE(reader.QueryWTS(7, 5));
  // No console attached reads as the absent console.
  console.SetNoConsole();
  Result<StreamConsoleFacts> absent = ObserveStreamConsole(reader);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, streamtypes::AbsentConsoleFacts());
}

}  // namespace
}  // namespace kiv::host::broker

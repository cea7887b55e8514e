#include "clients/rfbproxy/client.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/scripted_testing.h"
#include "clients/rfbproxy/vncauth.h"

namespace kiv::clients::rfbproxy {
namespace {

using testing::Msg;
using testing::ScriptedServer;

struct Format {
  unsigned bpp = 32, depth = 24, big_endian = 0, true_colour = 1;
  unsigned red_max = 255, green_max = 255, blue_max = 255;
  unsigned red_shift = 16, green_shift = 8, blue_shift = 0;
};

Msg ServerInitMsg(unsigned w, unsigned h, const Format& f = {}, std::string_view name = "desk", int pad = 0) {
  Msg m;
  m.U16(w).U16(h).U8(f.bpp).U8(f.depth).U8(f.big_endian).U8(f.true_colour);
  m.U16(f.red_max).U16(f.green_max).U16(f.blue_max).U8(f.red_shift).U8(f.green_shift).U8(f.blue_shift);
  m.Fill(3, pad).U32(static_cast<uint32_t>(name.size())).Text(name);
  return m;
}

// The server's side of a 3.8 handshake up to its security offer.
Msg Hello38(std::initializer_list<unsigned> types) {
  Msg m;
  m.Text("RFB 003.008\n").U8(static_cast<unsigned>(types.size()));
  for (unsigned t : types) m.U8(t);
  return m;
}

Options Plain(std::string_view policy = "none") {
  Options o;
  o.Policy = std::string(policy);
  return o;
}

Options WithPassword(std::string_view password, std::string_view policy = "none") {
  Options o = Plain(policy);
  o.Password = Secret(AsBytes(password));
  return o;
}

struct Outcome {
  Result<std::shared_ptr<Remote>> remote;
  Bytes received;
};

// Runs Connect against the script; closes a returned remote before collecting what was sent.
Outcome RunAgainst(ScriptedServer& server, Options options, const Context& ctx = Context::Background()) {
  auto conn = server.Start();
  auto remote = Connect(ctx, std::move(conn), std::move(options));
  if (remote) (*remote)->Close();
  return {std::move(remote), server.Received()};
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct FailureRow {
  const char* name;
  std::function<void(ScriptedServer&)> script;
  std::function<Options()> options;
  const Error* want;
  bool refusal;
};

TEST(RFBHandshake, Refusals) {
  const FailureRow rows[] = {
      {"version 3.889", [](ScriptedServer& s) { s.Send(Msg().Text("RFB 003.889\n").bytes()); },
       [] { return Plain(); }, &ErrInvalidProtocol(), false},
      {"version 4.1", [](ScriptedServer& s) { s.Send(Msg().Text("RFB 004.001\n").bytes()); }, [] { return Plain(); },
       &ErrInvalidProtocol(), false},
      {"3.3 type 0", [](ScriptedServer& s) { s.Send(Msg().Text("RFB 003.003\n").U32(0).bytes()); },
       [] { return Plain(); }, &ErrAuthenticationUnsupported(), true},
      {"3.3 type 19", [](ScriptedServer& s) { s.Send(Msg().Text("RFB 003.003\n").U32(19).bytes()); },
       [] { return Plain(); }, &ErrAuthenticationUnsupported(), true},
      {"3.8 no types", [](ScriptedServer& s) { s.Send(Msg().Text("RFB 003.008\n").U8(0).Text("no").bytes()); },
       [] { return Plain(); }, &ErrAuthenticationFailed(), true},
      {"security result failed",
       [](ScriptedServer& s) { s.Send(Hello38({2}).bytes()).Read(13).Send(Msg().Fill(16, 7).bytes()).Read(16).Send(Msg().U32(1).bytes()); },
       [] { return WithPassword("secret"); }, &ErrAuthenticationFailed(), true},
      {"require without a server name", [](ScriptedServer& s) { s.Send(Hello38({1, 2, 19}).bytes()); },
       [] { return WithPassword("pw", "require"); }, &ErrEncryptionUnavailable(), true},
      {"VNC Authentication required, None offered", [](ScriptedServer& s) { s.Send(Hello38({1}).bytes()); },
       [] {
         Options o = Plain();
         o.RequireVNCAuth = true;
         return o;
       },
       &ErrAuthenticationUnsupported(), true},
      {"consent absent", [](ScriptedServer& s) { s.Send(Hello38({1, 2}).bytes()); },
       [] { return WithPassword("pw", "allowUnencryptedFallback"); }, &ErrPlaintextConsentRequired(), false},
      {"consent refused", [](ScriptedServer& s) { s.Send(Hello38({1, 2}).bytes()); },
       [] {
         Options o = WithPassword("pw", "allowUnencryptedFallback");
         o.Consent = [](const Context&) -> Status { return Fail(Error::New("no")); };
         return o;
       },
       &ErrPlaintextConsentRequired(), false},
      {"policy invalid", [](ScriptedServer&) {}, [] { return Plain("sometimes"); }, &ErrInvalidEncryptionPolicy(),
       false},
      {"user name 257 bytes", [](ScriptedServer&) {},
       [] {
         Options o = Plain();
         o.Username.assign(257, 'u');
         return o;
       },
       &ErrInvalidProtocol(), false},
      {"user name not UTF-8", [](ScriptedServer&) {},
       [] {
         Options o = Plain();
         o.Username = "\xc3(";
         return o;
       },
       &ErrInvalidProtocol(), false},
      {"password 4097 bytes", [](ScriptedServer&) {}, [] { return WithPassword(std::string(4097, 'p')); },
       &ErrInvalidProtocol(), false},
      {"provider fails",
       [](ScriptedServer& s) { s.Send(Hello38({2}).bytes()); },
       [] {
         Options o = Plain();
         o.HasPassword = true;
         o.PasswordProvider = [](const Context&) { return PasswordGrant{{}, [] {}, Fail(Error::New("vault locked"))}; };
         return o;
       },
       &ErrAuthenticationFailed(), false},
      {"provider without release",
       [](ScriptedServer& s) { s.Send(Hello38({2}).bytes()); },
       [] {
         Options o = Plain();
         o.HasPassword = true;
         o.PasswordProvider = [](const Context&) { return PasswordGrant{Secret(AsBytes("pw")), {}, Ok()}; };
         return o;
       },
       &ErrAuthenticationFailed(), false},
      {"VeNCrypt version 0.1", [](ScriptedServer& s) { s.Send(Hello38({19}).bytes()).Read(13).Send(Msg().U8(0).U8(1).bytes()); },
       [] {
         Options o = WithPassword("pw", "require");
         o.ServerName = "vnc.test";
         return o;
       },
       &ErrInvalidProtocol(), false},
      {"VeNCrypt no subtypes",
       [](ScriptedServer& s) { s.Send(Hello38({19}).bytes()).Read(13).Send(Msg().U8(0).U8(2).bytes()).Read(2).Send(Msg().U8(0).U8(0).bytes()); },
       [] {
         Options o = WithPassword("pw", "require");
         o.ServerName = "vnc.test";
         return o;
       },
       &ErrInvalidProtocol(), false},
      {"VeNCrypt version not accepted",
       [](ScriptedServer& s) { s.Send(Hello38({19}).bytes()).Read(13).Send(Msg().U8(0).U8(2).bytes()).Read(2).Send(Msg().U8(1).bytes()); },
       [] {
         Options o = WithPassword("pw", "require");
         o.ServerName = "vnc.test";
         return o;
       },
       &ErrInvalidProtocol(), false},
      {"ServerInit 16385x1", [](ScriptedServer& s) { s.Send(Hello38({1}).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1).Send(ServerInitMsg(16385, 1).bytes()); },
       [] { return Plain(); }, &ErrInvalidProtocol(), false},
      {"ServerInit 8192x4096", [](ScriptedServer& s) { s.Send(Hello38({1}).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1).Send(ServerInitMsg(8192, 4096).bytes()); },
       [] { return Plain(); }, &ErrInvalidProtocol(), false},
      {"ServerInit 0x1", [](ScriptedServer& s) { s.Send(Hello38({1}).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1).Send(ServerInitMsg(0, 1).bytes()); },
       [] { return Plain(); }, &ErrInvalidProtocol(), false},
      {"name 4097 bytes", [](ScriptedServer& s) { s.Send(Hello38({1}).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1).Send(ServerInitMsg(8, 8, {}, std::string(4097, 'n')).bytes()); },
       [] { return Plain(); }, &ErrInvalidProtocol(), false},
      {"name not UTF-8", [](ScriptedServer& s) { s.Send(Hello38({1}).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1).Send(ServerInitMsg(8, 8, {}, "\xff").bytes()); },
       [] { return Plain(); }, &ErrInvalidProtocol(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    row.script(server);
    auto [remote, received] = RunAgainst(server, row.options());
    ASSERT_FALSE(remote);
    EXPECT_TRUE(Is(remote.error(), *row.want)) << remote.error().Text();
    EXPECT_EQ(remote.error().Text(), row.want->Text());
    EXPECT_EQ(IsNegotiationRefusal(remote.error()), row.refusal);
  }
}

TEST(RFBHandshake, PixelFormats) {
  struct Row {
    const char* name;
    Format format;
    bool ok;
  };
  Format overlap;
  overlap.green_shift = 12;
  Format bpp24;
  bpp24.bpp = 24;
  Format palette;
  palette.true_colour = 0;
  Format deep;
  deep.depth = 33;
  Format wide_max;
  wide_max.red_max = 254;
  Format past_bpp;
  past_bpp.red_shift = 25;
  Format sixteen;
  sixteen.bpp = 16;
  sixteen.depth = 16;
  sixteen.red_max = 31;
  sixteen.green_max = 63;
  sixteen.blue_max = 31;
  sixteen.red_shift = 11;
  sixteen.green_shift = 5;
  sixteen.blue_shift = 0;
  Format big_endian_flag;
  big_endian_flag.big_endian = 2;
  Format true_colour_255;  // as x11vnc sends it
  true_colour_255.true_colour = 255;
  const Row rows[] = {{"32 bpp depth 24", {}, true},  {"green overlapping red", overlap, false},
                      {"24 bpp", bpp24, false},      {"palette", palette, false},
                      {"depth past bpp", deep, false}, {"maximum not 2^n-1", wide_max, false},
                      {"red past 32 bits", past_bpp, false}, {"16 bpp 565", sixteen, true},
                      {"big-endian flag 2", big_endian_flag, false}, {"true-colour flag 255", true_colour_255, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::BytesConn conn(ServerInitMsg(640, 480, row.format, "x", 0xaa).take());
    auto init = readInitDiagnostic(Context::Background(), conn, nullptr);
    ASSERT_EQ(init.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_TRUE(Is(init.error(), ErrInvalidProtocol()));
      continue;
    }
    EXPECT_EQ(init->PixelFormat[13], std::byte{0});
    EXPECT_EQ(init->PixelFormat[15], std::byte{0});
    EXPECT_EQ(init->PixelFormat[0], std::byte(row.format.bpp));
  }
}

TEST(RFBHandshake, Select) {
  struct Row {
    const char* policy;
    std::vector<uint8_t> offer;
    bool password, server_name, link;
    std::optional<uint8_t> type;
    bool consent;
    const Error* err;
  };
  const Row rows[] = {
      {"require", {1, 2, 19}, true, true, false, 19, false, nullptr},
      {"require", {1, 2, 19}, true, false, false, {}, false, &ErrEncryptionUnavailable()},
      {"require", {1, 2}, true, true, false, {}, false, &ErrEncryptionUnavailable()},
      {"allowUnencryptedFallback", {1, 2}, true, false, false, 2, true, nullptr},
      {"allowUnencryptedFallback", {1, 2}, false, false, false, 1, true, nullptr},
      {"allowUnencryptedFallback", {1, 2, 19}, true, true, false, 19, false, nullptr},
      {"allowUnencryptedFallback", {2}, false, false, false, {}, false, &ErrAuthenticationUnsupported()},
      {"none", {19}, true, true, false, 19, false, nullptr},
      {"none", {1, 2, 19}, true, true, false, 2, false, nullptr},
      {"none", {1, 19}, false, true, false, 1, false, nullptr},
      {"none", {2, 19}, false, false, false, {}, false, &ErrAuthenticationUnsupported()},
      {"none", {16}, true, true, false, {}, false, &ErrAuthenticationUnsupported()},
      {"require", {19}, true, true, true, {}, false, &ErrNestedTLSRefused()},
      {"require", {18}, true, true, true, {}, false, &ErrNestedTLSRefused()},
      {"require", {1}, true, true, true, 1, false, nullptr},
      {"require", {2, 19}, true, true, true, 2, false, nullptr},
      {"require", {16}, true, true, true, {}, false, &ErrAuthenticationUnsupported()},
      {"Require", {1}, true, true, false, {}, false, &ErrInvalidEncryptionPolicy()},
      {"", {1}, true, true, true, {}, false, &ErrInvalidEncryptionPolicy()},
  };
  for (const auto& row : rows) {
    Bytes offer;
    for (auto t : row.offer) offer.push_back(std::byte(t));
    SCOPED_TRACE(::testing::Message() << row.policy << " offer " << offer.size() << " pw " << row.password << " sn "
                                      << row.server_name << " link " << row.link);
    auto got = Select(row.policy, offer, row.password, row.server_name, row.link);
    if (row.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *row.err)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Type, *row.type);
    EXPECT_EQ(got->needs_consent, row.consent);
  }
}

TEST(RFBHandshake, SuccessfulPathsAndWhatTheClientSent) {
  const Bytes weak_password(8, std::byte{0x80});  // reversed, the weak DES key 01 01 01 01 01 01 01 01
  // DES of a zero block under that key, a published validation vector.
  const Bytes weak_response = Msg().U32(0x8CA64DE9).U32(0xC1B123A7).U32(0x8CA64DE9).U32(0xC1B123A7).take();
  struct Row {
    const char* name;
    Bytes server;
    std::function<Options()> options;
    Bytes client;
    Security security;
    uint16_t width;
  };
  const Security none{false, false, false, false, "plain", "None"};
  const Security vncauth{false, false, true, false, "plain", "VNCAuth"};
  const Row rows[] = {
      {"3.7 None", Msg().Text("RFB 003.007\n").U8(1).U8(1).Append(ServerInitMsg(16384, 1024).bytes()).take(),
       [] { return Plain(); }, Msg().Text("RFB 003.007\n").U8(1).U8(0).take(), none, 16384},
      {"3.8 None shared",
       Msg().Append(Hello38({1}).bytes()).U32(0).Append(ServerInitMsg(8, 8, {}, std::string(4096, 'n')).bytes()).take(),
       [] {
         Options o = Plain();
         o.Shared = true;
         return o;
       },
       Msg().Text("RFB 003.008\n").U8(1).U8(1).take(), none, 8},
      {"3.3 None", Msg().Text("RFB 003.003\n").U32(1).Append(ServerInitMsg(9, 9).bytes()).take(),
       [] { return Plain(); }, Msg().Text("RFB 003.003\n").U8(0).take(), none, 9},
      {"3.3 VNC Authentication, weak key",
       Msg().Text("RFB 003.003\n").U32(2).Fill(16, 0).U32(0).Append(ServerInitMsg(10, 10).bytes()).take(),
       [&] {
         Options o = Plain();
         o.Password = Secret(weak_password);
         return o;
       },
       Msg().Text("RFB 003.003\n").Append(weak_response).U8(0).take(), vncauth, 10},
      {"3.8 consented VNC Authentication",
       Msg().Append(Hello38({1, 2}).bytes()).Fill(16, 0).U32(0).Append(ServerInitMsg(11, 11).bytes()).take(),
       [&] {
         Options o = Plain("allowUnencryptedFallback");
         o.HasPassword = true;
         o.PasswordProvider = [&](const Context&) { return PasswordGrant{Secret(weak_password), [] {}, Ok()}; };
         o.Consent = [](const Context&) { return Ok(); };
         return o;
       },
       Msg().Text("RFB 003.008\n").U8(2).Append(weak_response).U8(0).take(), vncauth, 11},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    server.Send(row.server);
    auto [remote, received] = RunAgainst(server, row.options());
    ASSERT_TRUE(remote) << remote.error().Text();
    EXPECT_EQ(received, row.client);
    EXPECT_EQ((*remote)->Security, row.security);
    EXPECT_EQ((*remote)->Init.Width, row.width);
    EXPECT_EQ((*remote)->Surface(), "canvas");
    EXPECT_TRUE((*remote)->Capabilities().Canvas);
    EXPECT_FALSE((*remote)->Capabilities().Input);
  }
}

TEST(RFBHandshake, PasswordKeyUsesFirstEightBytes) {
  const Bytes challenge = Msg().Fill(8, 0x11).Fill(8, 0x22).take();
  auto nine = VNCAuthResponse(AsBytes("abcdefghX"), challenge);
  auto eight = VNCAuthResponse(AsBytes("abcdefgh"), challenge);
  ASSERT_TRUE(nine && eight);
  EXPECT_EQ(Bytes(nine->View().begin(), nine->View().end()), Bytes(eight->View().begin(), eight->View().end()));
  Secret three = VNCAuthKey(AsBytes("abc"));
  // 'a' = 0x61 reversed is 0x86, 'b' 0x62 is 0x46, 'c' 0x63 is 0xc6; then five zero bytes.
  EXPECT_EQ(Bytes(three.View().begin(), three.View().end()), Msg().U8(0x86).U8(0x46).U8(0xc6).Fill(5, 0).take());
}

TEST(RFBHandshake, VeNCryptFaultsBeforeAnyTLSByte) {
  auto vencrypt_to_subtype = [](std::initializer_list<uint32_t> subtypes, bool accept) {
    Msg m = Hello38({19});
    Msg after;
    after.U8(0).U8(2).U8(0).U8(static_cast<unsigned>(subtypes.size()));
    for (auto s : subtypes) after.U32(s);
    auto server = std::make_unique<ScriptedServer>();
    server->Send(m.bytes()).Read(13).Send(Msg().U8(0).U8(2).bytes()).Read(2).Send(Msg().U8(0).U8(static_cast<unsigned>(subtypes.size())).bytes());
    Msg list;
    for (auto s : subtypes) list.U32(s);
    server->Send(list.bytes()).Read(4);
    server->Send(Msg().U8(accept ? 1 : 0).bytes());
    return server;
  };
  auto options = [](bool verifier, uint16_t port) {
    Options o = WithPassword("pw", "require");
    o.ServerName = "vnc.test";
    o.AttemptID = "attempt";
    o.TrustPort = port;
    if (verifier) o.TrustVerifier = std::make_shared<vault::certtrust::SystemVerifier>();
    return o;
  };
  const Bytes hello_reply = Msg().Text("RFB 003.008\n").U8(19).U8(0).U8(2).take();
  struct Row {
    const char* name;
    std::initializer_list<uint32_t> subtypes;
    bool accept;
    bool verifier;
    uint16_t port;
    uint32_t chosen;
    const Error* want;
  };
  const Row rows[] = {
      {"subtypes 256 and 262", {256, 262}, false, true, 5901, 0, &ErrEncryptionUnavailable()},
      {"261 refused", {261}, false, true, 5901, 261, &ErrInvalidProtocol()},
      {"no verifier", {256, 261}, true, false, 5901, 261, &ErrCertificateInvalid()},
      {"trust port 0", {261}, true, true, 0, 261, &ErrCertificateInvalid()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = vencrypt_to_subtype(row.subtypes, row.accept);
    auto [remote, received] = RunAgainst(*server, options(row.verifier, row.port));
    ASSERT_FALSE(remote);
    EXPECT_TRUE(Is(remote.error(), *row.want)) << remote.error().Text();
    // Nothing after the chosen subtype: no TLS hello reached the server.
    EXPECT_EQ(received, Concat({hello_reply, Msg().U32(row.chosen).bytes()}));
  }
}

// Faults once TLS has begun: each is classified, and none waits for the handshake deadline.
TEST(RFBHandshake, VeNCryptTLSFaults) {
  struct Row {
    const char* name;
    Bytes tls;  // what the server sends once it has accepted X509Vnc
    const Error* want;
  };
  const Row rows[] = {
      {"stream ended", {}, &ErrInvalidProtocol()},
      {"fatal alert", Msg().U8(21).U16(0x0303).U16(2).U8(2).U8(40).take(), &ErrEncryptionUnavailable()},
      {"not TLS", Msg().Text("HTTP/1.1 400 Bad Request\r\n\r\n").take(), &ErrEncryptionUnavailable()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;  // the deadline never passes: every fault must end the handshake by itself
    ScriptedServer server;
    server.Send(Hello38({19}).bytes()).Read(13).Send(Msg().U8(0).U8(2).bytes()).Read(2);
    server.Send(Msg().U8(0).U8(1).U32(261).bytes()).Read(4).Send(Msg().U8(1).bytes());
    if (!row.tls.empty()) server.Send(row.tls);
    server.CloseWrite();
    Options o = WithPassword("pw", "require");
    o.ServerName = "vnc.test";
    o.AttemptID = "attempt";
    o.TrustPort = 5901;
    o.TrustVerifier = std::make_shared<vault::certtrust::SystemVerifier>();
    auto conn = server.Start();
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    std::promise<Result<std::shared_ptr<Remote>>> result;
    auto future = result.get_future();
    std::thread client([&, c = ctx] { result.set_value(Connect(c, std::move(conn), std::move(o))); });
    bool ended = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) cancel();  // cuts a client loose that would otherwise never end
    client.join();
    ASSERT_TRUE(ended);
    auto remote = future.get();
    ASSERT_FALSE(remote);
    EXPECT_TRUE(Is(remote.error(), *row.want)) << remote.error().Text();
  }
}

// A server that accepts X509Vnc, reads the ClientHello and stalls inside its ServerHello: the
// client gives up when the 20 s handshake deadline passes on the clock, and not before.
TEST(RFBHandshake, TLSServerStallingMidHandshake) {
  FakeClock clock;
  ScriptedServer server;
  server.Send(Hello38({19}).bytes()).Read(13).Send(Msg().U8(0).U8(2).bytes()).Read(2);
  server.Send(Msg().U8(0).U8(1).U32(261).bytes()).Read(4).Send(Msg().U8(1).bytes());
  // A handshake record announcing 90 bytes, of which only the first 4 ever come.
  server.Read(5).Send(Msg().U8(22).U16(0x0303).U16(90).U8(2).U8(0).U8(0).U8(86).bytes()).Stall();
  Options o = WithPassword("pw", "require");
  o.ServerName = "vnc.test";
  o.AttemptID = "attempt";
  o.TrustPort = 5901;
  o.TrustVerifier = std::make_shared<vault::certtrust::SystemVerifier>();
  auto conn = server.Start();
  std::promise<Result<std::shared_ptr<Remote>>> result;
  auto future = result.get_future();
  std::thread client([&] { result.set_value(Connect(Context::Background(clock), std::move(conn), std::move(o))); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  for (int i = 0; i < 10000 && server.ReceivedSoFar() < 13 + 2 + 4 + 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  const bool ended = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) clock.Advance(std::chrono::hours(1));
  client.join();
  ASSERT_TRUE(ended);
  auto remote = future.get();
  ASSERT_FALSE(remote);
  // No certificate had arrived: the expiry is a protocol failure, not an expired trust check.
  EXPECT_TRUE(Is(remote.error(), ErrInvalidProtocol())) << remote.error().Text();
  EXPECT_FALSE(Is(remote.error(), ErrHandshakeExpired()));
}

TEST(RFBHandshake, DiagnosticEvents) {
  ScriptedServer server;
  server.Send(Msg().Append(Hello38({1}).bytes()).U32(0).Append(ServerInitMsg(4, 3, {}, "ab").bytes()).bytes());
  std::vector<std::string> events;
  Options o = Plain();
  o.Diagnostic = [&](std::string_view e, bool ok, uint64_t v) {
    events.push_back(std::string(e) + (ok ? ":1:" : ":0:") + std::to_string(v));
  };
  auto [remote, received] = RunAgainst(server, std::move(o));
  ASSERT_TRUE(remote);
  const std::vector<std::string> want = {
      "security-result.read.begin:1:4", "security-result.read:1:4",        "security-result.validate:1:0",
      "client-init.write.begin:1:1",    "client-init.write:1:1",           "server-init.header.read.begin:1:24",
      "server-init.header.read:1:24",   "server-init.dimensions.validate:1:12", "server-init.name-size.validate:1:2",
      "server-init.format.validate:1:32", "server-init.red.validate:1:0",  "server-init.green.validate:1:0",
      "server-init.blue.validate:1:0",  "server-init.name.read.begin:1:2", "server-init.name.read:1:2",
      "server-init.name.validate:1:2",  "server-init.return:1:0",          "connect.return:1:0"};
  EXPECT_EQ(events, want);
}

TEST(RFBHandshake, DeadlineOfTwentySecondsOnTheClock) {
  FakeClock clock;
  ScriptedServer server;
  server.Send(Msg().Text("RFB 003.008\n").bytes()).Stall();
  auto conn = server.Start();
  Result<std::shared_ptr<Remote>> remote = Fail(Error::New("not run"));
  std::atomic<bool> finished{false};
  std::thread client([&] {
    remote = Connect(Context::Background(clock), std::move(conn), Plain());
    finished = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  for (int i = 0; i < 10000 && server.ReceivedSoFar() < 12; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server.ReceivedSoFar(), 12u);
  clock.Advance(std::chrono::seconds(19));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(finished);  // still waiting for the security offer
  clock.Advance(std::chrono::seconds(1));
  client.join();
  ASSERT_FALSE(remote);
  EXPECT_TRUE(Is(remote.error(), ErrInvalidProtocol())) << remote.error().Text();
  EXPECT_EQ(server.Received(), Msg().Text("RFB 003.008\n").bytes());
}

TEST(RFBHandshake, ConsentLiftsTheDeadline) {
  FakeClock clock;
  ScriptedServer server;
  server.Send(Msg().Append(Hello38({1}).bytes()).U32(0).Append(ServerInitMsg(4, 4).bytes()).bytes());
  auto conn = server.Start();
  Options o = Plain("allowUnencryptedFallback");
  std::atomic<bool> asked{false};
  sync::Signal answer;
  o.Consent = [&](const Context& ctx) {
    asked = true;
    return answer.Wait(ctx);
  };
  Result<std::shared_ptr<Remote>> remote = Fail(Error::New("not run"));
  std::thread client([&] { remote = Connect(Context::Background(clock), std::move(conn), std::move(o)); });
  while (!asked) std::this_thread::yield();
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no deadline while the user decides
  clock.Advance(std::chrono::minutes(5));
  answer.Fire();
  client.join();
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_EQ((*remote)->Security.AuthType, "None");
  (*remote)->Close();
}

TEST(RFBHandshake, CancelAfterConnectRecordsCancelled) {
  ScriptedServer server;
  server.Send(Msg().Append(Hello38({1}).bytes()).U32(0).Append(ServerInitMsg(4, 4).bytes()).bytes());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto remote = Connect(ctx, server.Start(), Plain());
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_FALSE((*remote)->Closed().Fired());
  cancel();
  EXPECT_TRUE((*remote)->Closed().Fired());
  auto done = (*remote)->Done();
  auto outcome = done->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "cancelled");
  EXPECT_FALSE(done->Receive(Context::Background()));  // closed after the one outcome
  EXPECT_TRUE((*remote)->Close());
  EXPECT_FALSE(done->Receive(Context::Background()));
  server.Received();  // the transport was closed: the server saw the end
}

TEST(RFBHandshake, CancelDuringTheHandshakeGivesTheContextError) {
  ScriptedServer server;
  server.Send(Msg().Text("RFB 003.008\n").bytes()).Stall();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto conn = server.Start();
  std::thread canceller([&, c = std::move(cancel)]() mutable {
    while (server.ReceivedSoFar() < 12) std::this_thread::yield();
    c();
  });
  auto remote = Connect(ctx, std::move(conn), Plain());
  canceller.join();
  ASSERT_FALSE(remote);
  EXPECT_TRUE(Is(remote.error(), Canceled())) << remote.error().Text();
  server.Received();
}

TEST(RFBHandshake, MissingConnection) {
  auto remote = Connect(Context::Background(), nullptr, Plain());
  ASSERT_FALSE(remote);
  EXPECT_TRUE(Is(remote.error(), ErrInvalidProtocol()));
}

// ---- over the link ----

class FakeEndpoint final : public ruri::OwnedProtocolEndpoint {
 public:
  Status Commit(const Context& ctx, const std::function<Status()>& action) override {
    std::lock_guard lock(mu);
    commits++;
    if (!action || !ctx.StopToken().stop_possible()) return Fail(ruri::ErrUnavailable());
    if (ctx.Done() || done->Fired()) return Fail(ruri::ErrAuthorityRetired());
    if (fail_commit_at == commits) return Fail(ruri::ErrPairingStale());
    return action();
  }
  p2p::outbound::TCPAddress DialAddress() override { return address; }
  std::shared_ptr<const sync::Signal> Done() override { return done; }
  std::string Protocol() override { return protocol; }

  std::mutex mu;
  int commits = 0;
  int fail_commit_at = 0;
  p2p::outbound::TCPAddress address;
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  std::string protocol = "vnc";
};

Options LinkOptions(std::vector<std::string>* log = nullptr) {
  Options o = Plain("require");
  o.RequireVNCAuth = true;
  o.HasPassword = true;
  o.PasswordProvider = [log](const Context&) {
    if (log) log->push_back("fetch");
    return PasswordGrant{Secret(AsBytes("linkpass")), [log] {
                           if (log) log->push_back("release");
                         },
                         Ok()};
  };
  return o;
}

TEST(RFBOverLink, Preconditions) {
  struct Row {
    const char* name;
    std::function<void(Options&, FakeEndpoint&)> change;
  };
  const Row rows[] = {
      {"protocol rdp", [](Options&, FakeEndpoint& e) { e.protocol = "rdp"; }},
      {"policy none", [](Options& o, FakeEndpoint&) { o.Policy = "none"; }},
      {"VNC Authentication not required", [](Options& o, FakeEndpoint&) { o.RequireVNCAuth = false; }},
      {"no provider", [](Options& o, FakeEndpoint&) { o.PasswordProvider = nullptr; }},
      {"password given", [](Options& o, FakeEndpoint&) { o.Password = Secret(AsBytes("x")); }},
      {"user name given", [](Options& o, FakeEndpoint&) { o.Username = "u"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = std::make_shared<FakeEndpoint>();
    Options o = LinkOptions();
    row.change(o, *e);
    auto remote = ConnectOverRuri(Context::Background(), e, std::move(o));
    ASSERT_FALSE(remote);
    EXPECT_TRUE(Is(remote.error(), ErrAuthenticationUnsupported()));
    EXPECT_EQ(e->commits, 0);
  }
  auto remote = ConnectOverRuri(Context::Background(), nullptr, LinkOptions());
  ASSERT_FALSE(remote);
  EXPECT_TRUE(Is(remote.error(), ErrAuthenticationUnsupported()));
}

TEST(RFBOverLink, OffersAndOutcomes) {
  struct Row {
    const char* name;
    Bytes server;
    int fail_commit_at;
    bool loopback;
    const Error* want;
    bool refusal;
  };
  const Bytes vncauth_ok = Msg().Append(Hello38({2, 19}).bytes()).Fill(16, 3).U32(0).Append(ServerInitMsg(5, 5).bytes()).take();
  const Row rows[] = {
      {"VeNCrypt only", Hello38({19}).take(), 0, true, &ErrNestedTLSRefused(), true},
      {"None only", Hello38({1}).take(), 0, true, &ErrAuthenticationUnsupported(), true},
      {"first commit stale", vncauth_ok, 1, true, &ruri::ErrPairingStale(), false},
      {"commit before the fetch stale", vncauth_ok, 2, true, &ErrAuthenticationFailed(), false},
      {"commit after the fetch stale", vncauth_ok, 3, true, &ErrAuthenticationFailed(), false},
      {"commit after the handshake stale", vncauth_ok, 4, true, &ruri::ErrPairingStale(), false},
      {"address not loopback", vncauth_ok, 0, false, &ruri::ErrAuthorityRetired(), false},
      {"VNC Authentication", vncauth_ok, 0, true, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    server.Send(row.server);
    auto endpoint = std::make_shared<FakeEndpoint>();
    endpoint->address = server.Listen();
    if (!row.loopback) endpoint->address.ip = "192.0.2.1";
    endpoint->fail_commit_at = row.fail_commit_at;
    std::vector<std::string> log;
    auto remote = ConnectOverRuri(Context::Background(), endpoint, LinkOptions(&log));
    if (row.want) {
      ASSERT_FALSE(remote);
      EXPECT_TRUE(Is(remote.error(), *row.want)) << remote.error().Text();
      EXPECT_EQ(IsNegotiationRefusal(remote.error()), row.refusal);
      if (row.fail_commit_at == 2) {
        EXPECT_TRUE(log.empty());  // the provider is not called
      } else if (row.fail_commit_at >= 3) {
        EXPECT_EQ(log, (std::vector<std::string>{"fetch", "release"}));
      }
      if (row.loopback && row.fail_commit_at != 1) server.Received();
      continue;
    }
    ASSERT_TRUE(remote) << remote.error().Text();
    const Security want{true, true, true, true, "KIV Ruri", "VNCAuth"};
    EXPECT_EQ((*remote)->Security, want);
    EXPECT_EQ(log, (std::vector<std::string>{"fetch", "release"}));
    EXPECT_EQ(endpoint->commits, 4);
    // The endpoint's end cancels the session.
    endpoint->done->Fire();
    ASSERT_TRUE((*remote)->Closed().Wait(Context::Background()));
    auto outcome = (*remote)->Done()->Receive(Context::Background());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Code, "cancelled");
    server.Received();
  }
}

}  // namespace
}  // namespace kiv::clients::rfbproxy

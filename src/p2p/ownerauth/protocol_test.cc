#include "p2p/ownerauth/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kiv::p2p::ownerauth {
namespace {

constexpr std::string_view kID = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes
constexpr std::string_view kHost = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";

std::string RequestText(std::string_view members) {
  return std::string("{\"v\":1,\"type\":\"owner-action-request\",\"requestId\":\"") + std::string(kID) +
         "\",\"hostId\":\"" + std::string(kHost) + "\",\"action\":\"off\",\"tokenBase64\":\"" + std::string(kToken) +
         "\"" + std::string(members) + "}";
}

// The lines as they go over the socket, for readers of the protocol.
TEST(OwnerProtocol, Goldens) {
  Request r{1, "owner-action-request", std::string(kID), std::string(kHost), "status", std::string(kToken)};
  EXPECT_EQ(EncodeRequestLine(r),
            "{\"v\":1,\"type\":\"owner-action-request\",\"requestId\":\"AAECAwQFBgcICQoLDA0ODw\",\"hostId\":"
            "\"22x6gb4at4th75ryhdb8g6nbhfbg5ew0\",\"action\":\"status\",\"tokenBase64\":"
            "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"}\n");
  EXPECT_EQ(EncodeTokenRecord({1, std::string(kHost), std::string(kToken)}),
            "{\"v\":1,\"hostId\":\"22x6gb4at4th75ryhdb8g6nbhfbg5ew0\",\"tokenBase64\":"
            "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"}");
  Event progress;
  progress.Type = "owner-action-progress";
  progress.Stage = "reauth";
  progress.AuthorizationURL = "https://id.example/authorize?x=1";
  progress.ExpiresAt = 1767225900;
  EXPECT_EQ(*EncodeEventLine(progress, kID, "off"),
            "{\"v\":1,\"type\":\"owner-action-progress\",\"requestId\":\"AAECAwQFBgcICQoLDA0ODw\",\"stage\":\"reauth\","
            "\"authorizationUrl\":\"https://id.example/authorize?x=1\",\"expiresAt\":1767225900,\"outcome\":null,"
            "\"reason\":null,\"policyState\":null,\"password\":null}\n");
  Event refused;
  refused.Outcome = "refused";
  refused.Reason = "bad-token";
  EXPECT_EQ(*EncodeEventLine(refused, kID, "off"),
            "{\"v\":1,\"type\":\"owner-action-result\",\"requestId\":\"AAECAwQFBgcICQoLDA0ODw\",\"stage\":null,"
            "\"authorizationUrl\":null,\"expiresAt\":null,\"outcome\":\"refused\",\"reason\":\"bad-token\","
            "\"policyState\":null,\"password\":null}\n");
}

// The token file and the lines on the socket as later readers meet them, checked in under
// testdata; KIV_WRITE_OWNER_GOLDENS=1 writes the files anew. Each reads back as what was written.
TEST(OwnerProtocol, WrittenAsTheCheckedInGoldens) {
  Event progress;
  progress.Type = "owner-action-progress";
  progress.Stage = "reauth";
  progress.AuthorizationURL = "https://id.example/authorize?x=1";
  progress.ExpiresAt = 1767225900;
  Event refused;
  refused.Outcome = "refused";
  refused.Reason = "bad-token";
  Event off_done;
  off_done.Outcome = "done";
  off_done.Reason = "";
  off_done.PolicyState = "READY_OFF";
  off_done.Password = "golden-test-password";
  Event status = off_done;
  status.PolicyState = "READY_REQUIRED";
  const Request off{1, "owner-action-request", std::string(kID), std::string(kHost), "off", std::string(kToken)};
  const struct {
    const char* file;
    std::string bytes;
  } goldens[] = {
      {"owner-action.token", EncodeTokenRecord({1, std::string(kHost), std::string(kToken)})},
      {"owner-request.off", EncodeRequestLine(off)},
      {"owner-event.progress", *EncodeEventLine(progress, kID, "off")},
      {"owner-event.refused", *EncodeEventLine(refused, kID, "off")},
      {"owner-event.off-done", *EncodeEventLine(off_done, kID, "off")},
      // A status result never carries a password, whatever the handler gave.
      {"owner-event.status", *EncodeEventLine(status, kID, "status")},
  };
  const bool write = std::getenv("KIV_WRITE_OWNER_GOLDENS") != nullptr;
  for (const auto& g : goldens) {
    const std::string path = std::string(KIV_OWNER_GOLDENS) + "/" + g.file + ".golden";
    if (write) std::ofstream(path, std::ios::binary | std::ios::trunc) << g.bytes;
    std::stringstream read;
    read << std::ifstream(path, std::ios::binary).rdbuf();
    const std::string golden = read.str();
    EXPECT_EQ(g.bytes, golden) << g.file;
    if (std::string_view(g.file) == "owner-action.token") {
      auto t = DecodeTokenRecord(golden);
      ASSERT_TRUE(t) << g.file;
      EXPECT_EQ(t->TokenBase64, kToken);
      continue;
    }
    ASSERT_FALSE(golden.empty());
    ASSERT_EQ(golden.back(), '\n') << g.file;
    const std::string_view line = std::string_view(golden).substr(0, golden.size() - 1);
    if (std::string_view(g.file) == "owner-request.off") {
      auto r = decodeRequest(line);
      ASSERT_TRUE(r) << g.file;
      EXPECT_EQ(r->Action, "off");
      continue;
    }
    auto e = DecodeEvent(line);
    ASSERT_TRUE(e) << g.file;
    EXPECT_TRUE(validEvent(*e)) << g.file;
  }
}

TEST(OwnerProtocol, MalformedRequests) {
  ASSERT_TRUE(decodeRequest(RequestText("")));
  struct Case {
    const char* what;
    std::string line;
  };
  std::string padded_id = RequestText("");
  padded_id.replace(padded_id.find(kID), kID.size(), std::string(kID) + "==");
  std::string trailing_bits = RequestText("");
  trailing_bits.replace(trailing_bits.find(kID), kID.size(), "AAECAwQFBgcICQoLDA0ODx");
  std::string upper_v = RequestText("");
  upper_v.replace(upper_v.find("\"v\""), 3, "\"V\"");
  std::string unknown_action = RequestText("");
  unknown_action.replace(unknown_action.find("\"off\""), 5, "\"unlock\"");
  std::string short_token = RequestText("");
  short_token.replace(short_token.find(kToken), kToken.size(), "AAEC");
  const std::vector<Case> cases = {
      {"\"V\" for \"v\"", upper_v},
      {"a repeated member", RequestText(",\"action\":\"off\"")},
      {"an unknown member", RequestText(",\"extra\":1")},
      {"a padded request id", padded_id},
      {"non-zero trailing bits", trailing_bits},
      {"an unknown action", unknown_action},
      {"a short token", short_token},
      {"trailing text", RequestText("") + " x"},
      {"an array", "[" + RequestText("") + "]"},
      {"over 4096 bytes", RequestText("") + std::string(kMaxRequestLine, ' ')},
  };
  for (const Case& c : cases) {
    auto r = decodeRequest(c.line);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrInvalidClosedMessage())) << c.what;
  }
  // Padding to exactly 4096 bytes with white space is still a request.
  std::string full = RequestText("");
  full += std::string(kMaxRequestLine - full.size(), ' ');
  EXPECT_TRUE(decodeRequest(full));
}

TEST(OwnerProtocol, EventRulesAndTheWriter) {
  Event result;
  result.V = 1;
  result.Type = "owner-action-result";
  result.RequestID = std::string(kID);
  result.Outcome = "done";
  result.Reason = "";
  EXPECT_TRUE(validEvent(result)) << "an empty reason is a reason";
  Event no_reason = result;
  no_reason.Reason.reset();
  EXPECT_FALSE(validEvent(no_reason));
  Event odd_reason = result;
  odd_reason.Reason = "because";
  EXPECT_FALSE(validEvent(odd_reason));
  Event progress;
  progress.V = 1;
  progress.Type = "owner-action-progress";
  progress.RequestID = std::string(kID);
  progress.Stage = "reauth";
  progress.ExpiresAt = 10;
  EXPECT_FALSE(validEvent(progress)) << "no authorization URL";
  progress.AuthorizationURL = "https://id.example/";
  EXPECT_TRUE(validEvent(progress));
  progress.Password = "secret";
  EXPECT_FALSE(validEvent(progress));

  // The password goes out only with a done off or rotate.
  struct Case {
    std::string action;
    std::string outcome;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"off", "done", true},      {"rotate", "done", true},
                                         {"require", "done", false}, {"status", "done", false},
                                         {"off", "failed", false},   {"off", "done-local", false}}) {
    Event e;
    e.Outcome = c.outcome;
    e.Reason = "";
    e.Password = "ABCD-EFGH";
    auto line = EncodeEventLine(e, kID, c.action);
    ASSERT_TRUE(line);
    auto back = DecodeEvent(line->substr(0, line->size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Password.has_value(), c.kept) << c.action << " " << c.outcome;
    EXPECT_EQ(line->find("ABCD-EFGH") != std::string::npos, c.kept) << c.action << " " << c.outcome;
  }
  // A malformed request's "bad-request" carries no request id: it goes out as failed/internal.
  Event bad;
  bad.Outcome = "refused";
  bad.Reason = "bad-request";
  auto line = EncodeEventLine(bad, "", "");
  ASSERT_TRUE(line);
  auto back = DecodeEvent(line->substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Outcome, "failed");
  EXPECT_EQ(back->Reason, "internal");
  EXPECT_EQ(back->RequestID, "");
  // An invalid progress event goes out as that result too.
  Event half;
  half.Type = "owner-action-progress";
  half.Stage = "reauth";
  back = DecodeEvent(EncodeEventLine(half, kID, "off")->substr(0));
  // (the line feed is white space after the object)
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "owner-action-result");
  EXPECT_EQ(back->Reason, "internal");
  // An event over 8192 bytes is not written.
  Event big = result;
  big.PolicyState = std::string(kMaxEventLine, 'x');
  auto too_long = EncodeEventLine(big, kID, "status");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(Is(too_long.error(), ErrInvalidClosedMessage()));
  // Strict reading of events: an unknown member is refused.
  EXPECT_FALSE(DecodeEvent("{\"v\":1,\"Type\":\"owner-action-result\"}"));
}

TEST(OwnerProtocol, TokenRecords) {
  EXPECT_TRUE(DecodeTokenRecord(EncodeTokenRecord({1, std::string(kHost), std::string(kToken)})));
  EXPECT_FALSE(DecodeTokenRecord(EncodeTokenRecord({2, std::string(kHost), std::string(kToken)})));
  EXPECT_FALSE(DecodeTokenRecord(EncodeTokenRecord({1, "", std::string(kToken)})));
  EXPECT_FALSE(DecodeTokenRecord(EncodeTokenRecord({1, std::string(kHost), std::string(kID)})));
  std::string padded = EncodeTokenRecord({1, std::string(kHost), std::string(kToken)});
  padded += std::string(kMaxTokenFile - padded.size(), ' ');
  EXPECT_TRUE(DecodeTokenRecord(padded)) << "4096 bytes";
  padded += " ";
  EXPECT_FALSE(DecodeTokenRecord(padded)) << "4097 bytes";
}

// A reader over fixed chunks, as a socket delivers them.
ReadSome Chunks(std::vector<std::string> chunks) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
  return [state](char* buf, std::size_t n) -> long {
    if (state->second == state->first.size()) return 0;
    std::string& c = state->first[state->second];
    const std::size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    if (c.empty()) ++state->second;
    return static_cast<long>(k);
  };
}

TEST(OwnerProtocol, LineReading) {
  const std::string full(kMaxRequestLine, 'a');
  auto line = readLine(Chunks({full.substr(0, 1000), full.substr(1000) + "\n"}), kMaxRequestLine);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, full);
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
  };
  for (const Case& c : std::vector<Case>{{"one byte too long", {full + "a\n"}},
                                         {"bytes after the line feed", {"{}\n{}"}},
                                         {"no line feed", {"{}"}},
                                         {"nothing", {}}}) {
    auto r = readLine(Chunks(c.chunks), kMaxRequestLine);
    EXPECT_FALSE(r) << c.what;
  }
  EXPECT_EQ(*readLine(Chunks({"ab", "c\n"}), 3), "abc");
}

}  // namespace
}  // namespace kiv::p2p::ownerauth

namespace kiv::p2p::ownerauth {
namespace {

// The token, a request presenting it and an event carrying a new password never print them.
TEST(OwnerProtocol, RecordsHoldingSecretsPrintRedacted) {
  const std::string token = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string password = "ABCD-EFGH-JKMN";
  Event e;
  e.Type = "owner-action-result";
  e.Outcome = "done";
  e.Password = password;
  const TokenRecord t{1, "22x6gb4at4th75ryhdb8g6nbhfbg5ew0", token};
  const Request r{1, "owner-action-request", "AAECAwQFBgcICQoLDA0ODw", "22x6gb4at4th75ryhdb8g6nbhfbg5ew0", "off",
                  token};
  const struct {
    std::string formatted, streamed, name, secret;
  } cases[] = {
      {fmt::format("{}", t), (std::ostringstream() << t).str(), "ownerauth.TokenRecord{redacted}", token},
      {fmt::format("{}", r), (std::ostringstream() << r).str(), "ownerauth.Request{redacted}", token},
      {fmt::format("{}", e), (std::ostringstream() << e).str(), "ownerauth.Event{redacted}", password},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.formatted, c.name);
    EXPECT_EQ(c.streamed, c.name);
    EXPECT_EQ(c.formatted.find(c.secret), std::string::npos);
  }
}

// A request line carries the owner token: the bytes read for it do not outlive the read, whether
// a line came out or not.
TEST(OwnerProtocol, TheBytesReadAreWipedOnEveryWayOut) {
  const std::string secret = "{\"token\":\"owner-secret\"}";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool line;
  };
  for (const Case& c : std::vector<Case>{{"a line", {secret.substr(0, 9), secret.substr(9) + "\n"}, true},
                                         {"too long", {secret + std::string(kMaxRequestLine, 'a')}, false},
                                         {"bytes after the line feed", {secret + "\n{}"}, false},
                                         {"the peer closed", {secret}, false}}) {
    std::vector<char> buffer;
    auto r = readLine(Chunks(c.chunks), kMaxRequestLine, buffer);
    EXPECT_EQ(static_cast<bool>(r), c.line) << c.what;
    ASSERT_FALSE(buffer.empty()) << c.what;
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == 0; }))
        << c.what << ": the token stayed in the read buffer";
  }
}

}  // namespace
}  // namespace kiv::p2p::ownerauth

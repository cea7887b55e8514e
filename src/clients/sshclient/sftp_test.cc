#include "clients/sshclient/sftp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/crypto/crypto.h"
#include "clients/sshclient/sshd_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshclient {
namespace {

using testing::ReadFile;
using testing::Shell;
using testing::Sshd;
using testing::TempDir;
using testing::WriteFile;

Sshd& Server() {
  static Sshd s;
  return s;
}

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string s, size_t step = SIZE_MAX) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(const Context&, std::span<std::byte> buf) override {
    size_t n = std::min({buf.size(), s_.size() - off_, step_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    reads.push_back(n);
    return n;
  }
  std::vector<size_t> reads;

 private:
  std::string s_;
  size_t off_ = 0;
  size_t step_;
};

class StringWriter final : public Writer {
 public:
  Status Write(const Context&, ByteView data) override {
    text.append(AsText(data));
    return Ok();
  }
  std::string text;
};

std::string Packet(uint32_t len, char fill = 'p') {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(len >> (24 - 8 * i));
  return s + std::string(len, fill);
}

TEST(SftpPacketGuard, LengthsBudgetAndBoundaries) {
  struct Case {
    const char* what;
    std::string stream;
    int64_t budget;
    bool ok;
  };
  std::vector<Case> cases = {
      {"one byte", Packet(1), 0, true},
      {"256 KiB", Packet(262144), 0, true},
      {"256 KiB + 1", Packet(262145), 0, false},
      {"zero length", Packet(0), 0, false},
      {"budget fits exactly", Packet(10) + Packet(20), 38, true},
      {"budget one short", Packet(10) + Packet(20), 37, false},
      {"truncated header", Packet(5).substr(0, 3), 0, false},
      {"truncated payload", Packet(5).substr(0, 7), 0, false},
  };
  for (const Case& c : cases) {
    MemoryReader source(c.stream);
    PacketGuard guard(source, c.budget);
    std::vector<std::byte> buf(1000);
    std::string passed;
    Status st = Ok();
    while (true) {
      auto n = guard.Read(Context::Background(), buf);
      if (!n) {
        st = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      passed.append(AsText(ByteView(buf.data(), *n)));
    }
    EXPECT_EQ(st.has_value(), c.ok) << c.what;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrSFTP())) << c.what;
    }
    if (c.ok) {
      EXPECT_EQ(passed, c.stream) << c.what;  // the bytes pass unchanged
    }
  }
  // A read never crosses a packet boundary, and the header goes first, as asked for.
  MemoryReader source(Packet(3, 'a') + Packet(2, 'b'));
  PacketGuard guard(source, 0);
  std::vector<std::byte> buf(100);
  std::vector<size_t> sizes;
  auto first = guard.Read(Context::Background(), std::span<std::byte>(buf.data(), 2));
  ASSERT_TRUE(first);
  sizes.push_back(*first);
  while (true) {
    auto n = guard.Read(Context::Background(), buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    sizes.push_back(*n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 3, 4, 2}));
  EXPECT_EQ(*guard.Read(Context::Background(), {}), 0u);
}

struct Connected {
  std::shared_ptr<Client> client;
  std::shared_ptr<Files> files;
};

Connected Open(Sshd& s = Server()) {
  auto c = Connect(Context::Background(), {s.Hop()}, nullptr);
  if (!c) throw std::runtime_error(c.error().Text());
  auto f = (*c)->Files(Context::Background());
  if (!f) throw std::runtime_error(f.error().Text());
  return {*c, *f};
}

TEST(SftpTransfer, DownloadLimits) {
  TempDir dir;
  Connected c = Open();
  WriteFile(dir.path() + "/ten", "0123456789");
  WriteFile(dir.path() + "/eleven", "0123456789A");
  StringWriter w10;
  EXPECT_TRUE(c.files->Download(Context::Background(), dir.path() + "/ten", &w10, 10));
  EXPECT_EQ(w10.text, "0123456789");
  StringWriter w11;
  auto over = c.files->Download(Context::Background(), dir.path() + "/eleven", &w11, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "SFTP operation failed");
  EXPECT_LE(w11.text.size(), 10u);
  // A larger file through pipelined reads, byte for byte.
  ASSERT_EQ(Shell("head -c 3000000 /dev/urandom > " + dir.path() + "/big"), 0);
  StringWriter big;
  ASSERT_TRUE(c.files->Download(Context::Background(), dir.path() + "/big", &big, 3000000));
  EXPECT_EQ(big.text, ReadFile(dir.path() + "/big"));
  EXPECT_TRUE(Is(c.files->Download(Context::Background(), dir.path() + "/absent", &big, 10).error(), ErrSFTP()));
  for (int64_t bad : {int64_t{0}, (int64_t{1} << 40) + 1}) {
    EXPECT_TRUE(Is(c.files->Download(Context::Background(), dir.path() + "/ten", &big, bad).error(), ErrInvalidConfig()));
  }
  EXPECT_TRUE(Is(c.files->Download(Context::Background(), std::string(4097, 'a'), &big, 10).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(c.files->Download(Context::Background(), std::string("a\0b", 3), &big, 10).error(), ErrInvalidConfig()));
  c.client->Close();
}

TEST(SftpTransfer, UploadIsExclusivePrivateAndLeavesNoPartialFile) {
  TempDir dir;
  Connected c = Open();
  std::string data(100000, 'u');
  MemoryReader src(data, 7000);
  ASSERT_TRUE(c.files->Upload(Context::Background(), dir.path() + "/new", &src, 100000));
  EXPECT_EQ(ReadFile(dir.path() + "/new"), data);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file stays as it was.
  WriteFile(dir.path() + "/existing", "keep me", 0644);
  MemoryReader other("replacement");
  auto exists = c.files->Upload(Context::Background(), dir.path() + "/existing", &other, 100);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(Is(exists.error(), ErrSFTP()));
  EXPECT_EQ(ReadFile(dir.path() + "/existing"), "keep me");

  // A source over the limit: refused and the created file removed.
  MemoryReader oversized(std::string(11, 'o'));
  EXPECT_TRUE(Is(c.files->Upload(Context::Background(), dir.path() + "/over", &oversized, 10).error(), ErrSFTP()));
  EXPECT_NE(::access((dir.path() + "/over").c_str(), F_OK), 0);
  MemoryReader exact(std::string(10, 'e'));
  EXPECT_TRUE(c.files->Upload(Context::Background(), dir.path() + "/exact", &exact, 10));
  EXPECT_EQ(ReadFile(dir.path() + "/exact"), std::string(10, 'e'));
  c.client->Close();
}

// Gives some bytes, then ends the upload's context and blocks until it has.
class CancellingReader final : public Reader {
 public:
  explicit CancellingReader(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    if (calls_++ < 3) {
      std::memset(buf.data(), 'c', buf.size());
      return buf.size();
    }
    cancel_();
    return Fail(*ctx.Err());
  }

 private:
  std::function<void()> cancel_;
  int calls_ = 0;
};

TEST(SftpTransfer, CancelledUploadIsRemovedWhileTheClientIsOpen) {
  TempDir dir;
  Connected c = Open();
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancellingReader src([&] { cancel(); });
  auto up = c.files->Upload(ctx, dir.path() + "/cancelled", &src, 1 << 20);
  ASSERT_FALSE(up);
  EXPECT_TRUE(Is(up.error(), Canceled()));
  EXPECT_NE(::access((dir.path() + "/cancelled").c_str(), F_OK), 0);
  // The cancelled handle is closed; the client is not.
  EXPECT_TRUE(Is(c.files->Upload(Context::Background(), dir.path() + "/x", &src, 10).error(), ErrConnectionClosed()));
  EXPECT_FALSE(c.client->Closed());
  EXPECT_TRUE(c.client->Files(Context::Background()));

  // With the client closed as the context ends, the file stays (nothing can reach the server).
  Connected d = Open();
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  CancellingReader closing_then_cancel([&] {
    d.client->Close();
    cancel2();
  });
  auto gone = d.files->Upload(ctx2, dir.path() + "/stays", &closing_then_cancel, 1 << 20);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), Canceled()));
  c.client->Close();
}

TEST(SftpList, EntriesAndTheTenThousandLimit) {
  TempDir dir;
  Connected c = Open();
  ASSERT_EQ(Shell("mkdir " + dir.path() + "/d && cd " + dir.path() + "/d && seq 1 10000 | xargs touch && mkdir sub"), 0);
  auto over = c.files->List(Context::Background(), dir.path() + "/d");
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrSFTP()));
  ASSERT_EQ(::rmdir((dir.path() + "/d/sub").c_str()), 0);
  auto full = c.files->List(Context::Background(), dir.path() + "/d");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->size(), 10000u);  // "." and ".." are not entries
  ASSERT_EQ(Shell("mkdir " + dir.path() + "/s && mkdir " + dir.path() + "/s/inner && printf abc > " + dir.path() + "/s/f"), 0);
  auto small = c.files->List(Context::Background(), dir.path() + "/s");
  ASSERT_TRUE(small) << small.error().Text();
  ASSERT_EQ(small->size(), 2u);
  for (const FileEntry& e : *small) {
    if (e.Name == "inner") {
      EXPECT_TRUE(e.Directory);
    } else {
      EXPECT_EQ(e.Name, "f");
      EXPECT_FALSE(e.Directory);
      EXPECT_EQ(e.Size, 3);
      EXPECT_EQ(e.Mode & 0100000u, 0100000u);
    }
  }
  EXPECT_EQ(c.client->TrackedResources(), 1u);  // the listing's own handle is gone
  EXPECT_TRUE(Is(c.files->List(Context::Background(), std::string(4097, 'a')).error(), ErrInvalidConfig()));
  c.files->Close();
  EXPECT_TRUE(Is(c.files->List(Context::Background(), dir.path()).error(), ErrConnectionClosed()));
  c.client->Close();
}

TEST(SftpHostile, OversizedPacketAndOversizedListing) {
  Sshd server(testing::SshdOptions{"ed25519", std::string("/usr/bin/python3 ") + KIV_SFTP_FIXTURE + " {dir}/mode", ""});
  auto client = Connect(Context::Background(), {server.Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  WriteFile(server.dir() + "/mode", "huge");
  auto huge = (*client)->Files(Context::Background());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(Is(huge.error(), ErrSFTP()));
  EXPECT_EQ((*client)->TrackedResources(), 0u);
  // 25 packets of about 200 KiB each: under 10,000 entries, over 4 MiB.
  WriteFile(server.dir() + "/mode", "listing");
  auto files = (*client)->Files(Context::Background());
  ASSERT_TRUE(files) << files.error().Text();
  auto listing = (*files)->List(Context::Background(), "/anywhere");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(Is(listing.error(), ErrSFTP()));
  EXPECT_FALSE((*client)->Closed());
  (*client)->Close();
}

// A listing whose server stops answering ends with the listing's own 15 s limit: that is a
// failed operation, never a deadline the caller did not set; the caller's own end is reported
// as its own.
TEST(SftpHostile, StalledListingEndsAsAFailedOperationOrTheCallersEnd) {
  Sshd server(testing::SshdOptions{"ed25519", std::string("/usr/bin/python3 ") + KIV_SFTP_FIXTURE + " {dir}/mode", ""});
  auto client = Connect(Context::Background(), {server.Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  WriteFile(server.dir() + "/mode", "stall");
  auto files = (*client)->Files(Context::Background());
  ASSERT_TRUE(files) << files.error().Text();
  const std::string stalled = server.dir() + "/mode.stalled";
  struct Row {
    const char* what;
    std::optional<Duration> caller_limit;  // the caller's own deadline, if any
    bool cancel = false;                   // the caller cancels instead of the clock moving on
    Duration advance;
    const Error* want;
  };
  const Row rows[] = {
      {"the listing's own limit", std::nullopt, false, 15s, &ErrSFTP()},
      {"the caller's deadline", 5s, false, 5s, &DeadlineExceeded()},
      {"the caller's cancel", std::nullopt, true, 0s, &Canceled()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(stalled.c_str());
    FakeClock clock;
    auto [base, cancel] = WithCancel(Context::Background(clock));
    Context ctx = base;
    std::optional<std::pair<Context, Canceler>> limited;
    if (row.caller_limit) {
      limited.emplace(WithTimeout(base, *row.caller_limit));
      ctx = limited->first;
    }
    std::optional<Result<std::vector<FileEntry>>> got;
    std::thread lister([&] { got = (*files)->List(ctx, "/anywhere"); });
    // The server has the OPENDIR and holds it.
    struct stat st {};
    for (int i = 0; i < 3000 && ::stat(stalled.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::stat(stalled.c_str(), &st), 0);
    if (row.cancel) {
      cancel();
    } else {
      clock.Advance(row.advance);
    }
    lister.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_TRUE(Is(got->error(), *row.want)) << got->error().Text();
    EXPECT_FALSE((*client)->Closed());
    EXPECT_EQ((*client)->TrackedResources(), 1u);  // the listing's own handle is closed
  }
  (*client)->Close();
}

}  // namespace
}  // namespace kiv::clients::sshclient

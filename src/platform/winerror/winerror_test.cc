#include "platform/winerror/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kiv::platform {
namespace {

TEST(WinErrorTest, ErrnoTable) {
  const struct {
    int e;
    uint32_t code;
  } rows[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ECONNREFUSED, kErrorFileNotFound},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EADDRINUSE, kErrorAccessDenied},
      {EBADF, kErrorInvalidHandle},
      {EINVAL, kErrorInvalidParameter},
      {EPIPE, kErrorBrokenPipe},
      {ECONNRESET, kErrorBrokenPipe},
      {ENOTCONN, kErrorPipeNotConnected},
      {EMSGSIZE, kErrorMoreData},
      {EISCONN, kErrorPipeConnected},
      {ECANCELED, kErrorOperationAborted},
      {EINPROGRESS, kErrorIoPending},
      {ETIMEDOUT, kErrorTimeout},
      {ENAMETOOLONG, kErrorFilenameExcedRange},
      {EXDEV, kErrorGenFailure},
  };
  for (const auto& r : rows) EXPECT_EQ(WinErrorFromErrno(r.e), r.code) << r.e;
  EXPECT_EQ(kErrorMoreData, 234u);
  EXPECT_EQ(kErrorIoPending, 997u);
  EXPECT_EQ(kErrorTimeout, 1460u);
  EXPECT_EQ(kErrorPipeBusy, 231u);
  EXPECT_EQ(kErrorPipeConnected, 535u);
  EXPECT_EQ(kErrorOperationAborted, 995u);
  EXPECT_EQ(kErrorInvalidHandle, 6u);
}

TEST(WinErrorTest, CodeTravelsThroughChains) {
  Error e = ErrnoError("recv", EMSGSIZE);
  EXPECT_EQ(e.Text(), "recv: ERROR_MORE_DATA (234): Message too long");
  EXPECT_EQ(WinErrorOf(e), kErrorMoreData);
  ASSERT_NE(As<WinErrorCode>(e), nullptr);
  EXPECT_EQ(As<WinErrorCode>(e)->errno_value, EMSGSIZE);
  Error w = Error::Wrap("read frame: ", e);
  EXPECT_TRUE(IsWinError(w, kErrorMoreData));
  EXPECT_EQ(WinErrorOf(Error::Join({Error::New("x"), WinError("wait", kErrorTimeout)})), kErrorTimeout);
  EXPECT_EQ(WinErrorOf(Error::New("none")), 0u);
  EXPECT_EQ(WinError("connect", kErrorPipeBusy).Text(), "connect: ERROR_PIPE_BUSY (231)");
}

}  // namespace
}  // namespace kiv::platform

#include "platform/winerror/winerror.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace kiv::platform {

uint32_t WinErrorFromErrno(int e) {
  switch (e) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ECONNREFUSED: return kErrorFileNotFound;  // nobody serves the pipe name
    case EMFILE: case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES: case EPERM: return kErrorAccessDenied;
    case EADDRINUSE: return kErrorAccessDenied;   // a first instance of a name that exists
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: case ENOBUFS: return kErrorNotEnoughMemory;
    case EINVAL: case ESRCH: return kErrorInvalidParameter;
    case EPIPE: case ECONNRESET: return kErrorBrokenPipe;
    case ENOSPC: return kErrorDiskFull;
    case EBUSY: return kErrorBusy;
    case EEXIST: return kErrorAlreadyExists;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTSOCK: case EPROTOTYPE: return kErrorBadPipe;
    case ENOTCONN: return kErrorPipeNotConnected;
    case EMSGSIZE: return kErrorMoreData;
    case EISCONN: return kErrorPipeConnected;
    case ECANCELED: return kErrorOperationAborted;
    case EINPROGRESS: return kErrorIoPending;
    case EAGAIN: return kErrorRetry;
    case ETIMEDOUT: return kErrorTimeout;
    default: return kErrorGenFailure;
  }
}

std::string_view WinErrorName(uint32_t code) {
  switch (code) {
    case kErrorSuccess: return "ERROR_SUCCESS";
    case kErrorFileNotFound: return "ERROR_FILE_NOT_FOUND";
    case kErrorTooManyOpenFiles: return "ERROR_TOO_MANY_OPEN_FILES";
    case kErrorAccessDenied: return "ERROR_ACCESS_DENIED";
    case kErrorInvalidHandle: return "ERROR_INVALID_HANDLE";
    case kErrorNotEnoughMemory: return "ERROR_NOT_ENOUGH_MEMORY";
    case kErrorOutOfMemory: return "ERROR_OUTOFMEMORY";
    case kErrorGenFailure: return "ERROR_GEN_FAILURE";
    case kErrorInvalidParameter: return "ERROR_INVALID_PARAMETER";
    case kErrorModNotFound: return "ERROR_MOD_NOT_FOUND";
    case kErrorBrokenPipe: return "ERROR_BROKEN_PIPE";
    case kErrorDiskFull: return "ERROR_DISK_FULL";
    case kErrorBusy: return "ERROR_BUSY";
    case kErrorAlreadyExists: return "ERROR_ALREADY_EXISTS";
    case kErrorFilenameExcedRange: return "ERROR_FILENAME_EXCED_RANGE";
    case kErrorBadPipe: return "ERROR_BAD_PIPE";
    case kErrorPipeBusy: return "ERROR_PIPE_BUSY";
    case kErrorNoData: return "ERROR_NO_DATA";
    case kErrorPipeNotConnected: return "ERROR_PIPE_NOT_CONNECTED";
    case kErrorMoreData: return "ERROR_MORE_DATA";
    case kWaitTimeout: return "WAIT_TIMEOUT";
    case kStillActive: return "STILL_ACTIVE";
    case kErrorPipeConnected: return "ERROR_PIPE_CONNECTED";
    case kErrorOperationAborted: return "ERROR_OPERATION_ABORTED";
    case kErrorIoPending: return "ERROR_IO_PENDING";
    case kErrorInvalidServiceControl: return "ERROR_INVALID_SERVICE_CONTROL";
    case kErrorServiceRequestTimeout: return "ERROR_SERVICE_REQUEST_TIMEOUT";
    case kErrorServiceAlreadyRunning: return "ERROR_SERVICE_ALREADY_RUNNING";
    case kErrorServiceDoesNotExist: return "ERROR_SERVICE_DOES_NOT_EXIST";
    case kErrorServiceMarkedForDelete: return "ERROR_SERVICE_MARKED_FOR_DELETE";
    case kErrorServiceCannotAcceptCtrl: return "ERROR_SERVICE_CANNOT_ACCEPT_CTRL";
    case kErrorFailedServiceControllerConnect: return "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT";
    case kErrorServiceNotActive: return "ERROR_SERVICE_NOT_ACTIVE";
    case kErrorServiceSpecificError: return "ERROR_SERVICE_SPECIFIC_ERROR";
    case kErrorProcessAborted: return "ERROR_PROCESS_ABORTED";
    case kErrorRetry: return "ERROR_RETRY";
    case kErrorNoneMapped: return "ERROR_NONE_MAPPED";
    case kErrorNoAssociation: return "ERROR_NO_ASSOCIATION";
    case kErrorTimeout: return "ERROR_TIMEOUT";
    default: return "ERROR_OTHER";
  }
}

Error WinError(std::string_view what, uint32_t code) {
  return Error::New(fmt::format("{}: {} ({})", what, WinErrorName(code), code)).WithPayload(WinErrorCode{code, 0});
}

Error ErrnoError(std::string_view what, int errno_value) {
  uint32_t code = WinErrorFromErrno(errno_value);
  return Error::New(fmt::format("{}: {} ({}): {}", what, WinErrorName(code), code, std::strerror(errno_value)))
      .WithPayload(WinErrorCode{code, errno_value});
}

uint32_t WinErrorOf(const Error& err) {
  const WinErrorCode* c = As<WinErrorCode>(err);
  return c ? c->code : 0;
}

}  // namespace kiv::platform

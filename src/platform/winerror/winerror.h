// Windows error numbers, as the host's logic branches on them.
//
// The platform layer reports operating-system failures as these numbers (mapped from errno in
// one table, WinErrorFromErrno), so code written against named-pipe and process semantics
// carries over unchanged. An error value carries its number as a WinErrorCode payload.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace kiv::platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorOutOfMemory = 14;  // not enough storage to complete the operation
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorLockViolation = 33;  // a byte-range lock held elsewhere
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorModNotFound = 126;  // a library that cannot be loaded
inline constexpr uint32_t kErrorBadPipe = 230;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorPipeNotConnected = 233;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kStillActive = 259;
inline constexpr uint32_t kErrorPipeConnected = 535;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorNoToken = 1008;  // nobody is logged on in the session
inline constexpr uint32_t kErrorIoPending = 997;
// The service manager's answers to a control (ControlService) and its exit codes.
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;  // the service does not accept it
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;  // the service did not take it in time
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;  // no record of that name
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;  // not now (pending, or no dispatcher)
inline constexpr uint32_t kErrorServiceNotActive = 1062;
// A process the service manager did not start cannot run a service control dispatcher.
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorServiceDependencyFail = 1068;  // a service it depends on did not start  // the exit code is the service's own
inline constexpr uint32_t kErrorProcessAborted = 1067;  // the service's process ended by a signal
inline constexpr uint32_t kErrorNoAssociation = 1155;  // no program takes the shell verb
inline constexpr uint32_t kErrorRetry = 1237;
inline constexpr uint32_t kErrorNoSuchPrivilege = 1313;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorMemberInAlias = 1378;
inline constexpr uint32_t kErrorAliasExists = 1379;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInvalidDatatype = 1804;
inline constexpr uint32_t kNerrGroupNotFound = 2220;

// The payload of an operating-system failure: its Windows number and, when it came from a
// POSIX call, the errno it was mapped from (0 otherwise).
struct WinErrorCode {
  uint32_t code = 0;
  int errno_value = 0;
};

// The one errno to Windows-number table. Unknown values map to kErrorGenFailure; 0 to 0.
uint32_t WinErrorFromErrno(int errno_value);
// The symbolic name of a number ("ERROR_MORE_DATA"), or "ERROR_<n>" text for others.
std::string_view WinErrorName(uint32_t code);

// "<what>: ERROR_NAME (<code>)" with WinErrorCode{code} as payload.
Error WinError(std::string_view what, uint32_t code);
// An errno failure: "<what>: ERROR_NAME (<code>): <strerror>" with the mapped code and errno.
Error ErrnoError(std::string_view what, int errno_value);
// The number of the first WinErrorCode payload in the chain, or 0.
uint32_t WinErrorOf(const Error& err);
inline bool IsWinError(const Error& err, uint32_t code) { return WinErrorOf(err) == code; }

}  // namespace kiv::platform

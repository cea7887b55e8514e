// The package members the worker loads for the shadow server: each must be a member the opened
// package verified, is loaded from the package's folder into the private module namespace, and
// must be the module the loader then records under exactly that path (a library already loaded
// from elsewhere is refused).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/launch.h"
#include "platform/module/module.h"

namespace kiv::host::streamworker {

inline constexpr size_t kMaxModuleFileName = 32'767;

// STREAM_CREDENTIAL_CUSTODY for a member the package does not list or a module recorded under
// another path; a failed load is the loader's own error.
Result<platform::PackageModule> loadWorkerMember(const machineservice::LaunchPackage& package, std::string_view member);

inline constexpr std::string_view kCryptoMember = "shadow/libcrypto-3-x64.dll";
inline constexpr std::string_view kOpenSSLConfig = "shadow/openssl.cnf";
inline constexpr std::string_view kOpenSSLProviders = "shadow/providers";
inline constexpr std::string_view kLegacyProviderModule = "legacy.dll";
// OPENSSL_INIT_LOAD_CONFIG.
inline constexpr uint64_t kOpenSSLInitLoadConfig = 0x40;

// The package's OpenSSL, loaded first into the private module namespace: initialised with the
// package's openssl.cnf, its provider search path set to the package's providers folder, the
// "default" and "legacy" providers loaded, and the legacy provider required to be that folder's
// legacy.dll. STREAM_CREDENTIAL_CUSTODY for any failed load, missing export, unexpected result
// or provider from elsewhere.
Status PrepareWorkerOpenSSL(const machineservice::LaunchPackage& package);

inline constexpr std::string_view kWinPRMember = "shadow/winpr3.dll";
// The WinPR log level that logs nothing.
inline constexpr uint32_t kWinPRLogOff = 6;

// Loads the WinPR member, switches its root logger off and confirms it reads off; the result is
// the trace check: true exactly while the root logger is still off. STREAM_CREDENTIAL_CUSTODY for
// a missing export, a null root logger or a level that does not stay off.
Result<std::function<bool()>> PrepareWorkerTrace(const machineservice::LaunchPackage& package);

}  // namespace kiv::host::streamworker

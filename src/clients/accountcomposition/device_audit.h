// The device credential audit: before the purge worker deletes a stored credential whose profile
// left the device library, whether anything on the device may still reference it. It searches
// every compartment of the device library (following the credential's aliases and lineage), the
// custody's read-only import fallback, every managed graph vault under store-v2 and the legacy
// vault library, and answers a verdict:
//   "exclusive"   nothing else references it; it may be deleted
//   "deferred"    another library still references it; keep it
//   "waiting"     the import fallback belongs to a principal without a compartment yet
//   "incomplete"  no conclusion: a read failed, the custody was busy, or store-v2 holds an entry
//                 the audit does not understand
// The audit never fails with an error. It takes the custody's lock without waiting and holds it
// through the folder scan, the vault audits, the legacy read and the finish check; the caller
// holds the open device repository but not the authority's lock. Every secret it loads and every
// control file it reads is wiped after use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/devicelibrary/purge.h"
#include "clients/devicelibrary/repository.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::accountcomposition {

inline constexpr std::string_view kAuditExclusive = "exclusive";
inline constexpr std::string_view kAuditDeferred = "deferred";
inline constexpr std::string_view kAuditWaiting = "waiting";
inline constexpr std::string_view kAuditIncomplete = "incomplete";
inline constexpr std::int64_t kControlFileLimit = 4096;

struct DeviceAuditOutcome {
  std::string verdict;
  devicelibrary::DeviceSnapshot snapshot;  // the audited snapshot; empty when none could be read
};

// Run on the audited snapshot when nothing references the credential; its failure makes the
// audit "incomplete".
using DeviceAuditFinish = std::function<Status(const devicelibrary::DeviceSnapshot&)>;

// `stream_preparation` holds at most one flag: one true flag audits as the stream-profile
// migration would leave the libraries. `legacy` is the vault whose legacy library is read at its
// current epoch (a locked or missing vault makes the audit "incomplete").
DeviceAuditOutcome auditDeviceCredentialWithFinish(const Context& ctx, devicelibrary::DeviceRepository& repo,
                                                   syncAccountCustody& custody,
                                                   const std::vector<bool>& stream_preparation,
                                                   const DeviceAuditFinish& finish,
                                                   const devicelibrary::DevicePurgeIntent& intent,
                                                   vault::Service* legacy);

// Whether every entry of store-v2/prefs or store-v2/actors (`name`) is a private-file temporary
// or a valid control file of that folder.
bool devicePurgeControlDirectory(const std::string& path, std::string_view name);

}  // namespace kiv::clients::accountcomposition

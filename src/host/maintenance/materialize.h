// The staged payload turned into the new package: its files copied under "bin" of the install root
// with the manifest last, the pending selection that names it, and the removal of the staging
// product once an update completed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"

namespace kiv::host::maintenance {

// Folders of the new package: full control for SYSTEM and Administrators, read and execute for
// Users, inherited; its files the same without inheritance.
inline constexpr std::string_view kPackageFolderSDDL =
    "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x001200a9;;;BU)";
inline constexpr std::string_view kPackageFileSDDL = "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x001200a9;;;BU)";
// The folder of the pending selection: SYSTEM and Administrators only.
inline constexpr std::string_view kPendingSDDL = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The most one payload file may hold.
inline constexpr uint64_t kPayloadFileLimit = 2147483648;

// The package's maintenance folder of its install root, and the payload folder of a package id
// staged there.
std::string MaintenanceFolder(const custody::Package& package);
std::string UpdatePayloadFolder(const custody::Package& package, std::string_view package_id);

// Creates path new for writing only, never following a link, with the package file access list.
Result<durable::UniqueFd> createUpdatePayloadFile(const custody::Environment& env, const std::string& path);

// Copies the payload folder into the new package folder named by next's package id under "bin":
// refused unless the package holds its lifetime lock exclusively, next is of its installation,
// above its release and of its state schema. Files are copied in lexical order, "manifest.json"
// last (refused when there is none); a link, a path that is no package path or a file over 2 GiB
// refuses. The copy is built under a temporary folder (a stale one is removed first), flushed and
// then linked in under the package id without replacing, so a crash leaves no new package folder
// or the whole one. A package folder already there is accepted only when it holds exactly the
// payload's files, byte for byte (an earlier run of the same update linked it in).
Status MaterializeUpdate(const custody::Package& package, const std::string& payload, const custody::Installed& next);

// Publishes next as installed.json of the folder "pending" in the maintenance folder, which is
// made when missing; refused without a maintenance token or for another installation.
Status PublishUpdatePending(const custody::Package& package, const custody::Installed& next);

// Uninstalls the staging product the record names with the installer of the system folder,
// bounded by ctx; an exit status other than success is an error.
Status PruneUpdateScratch(const Context& ctx, const std::string& system_folder,
                          const custody::UpdateTransaction& record);

}  // namespace kiv::host::maintenance

// The package's maintenance verbs, run by a setup program from the folder it extracted the
// package into ("--package-maintenance=<verb>"): install or upgrade, sign-in start on or off, and
// the two uninstalls, which keep or remove the user's sharing state. Every verb runs from a
// checked extraction folder, under the package's lock files, and refuses a package that a
// running manager still uses. Nothing is deleted before the whole uninstall plan is built and
// checked; deletion then goes in a fixed order and stops at the first failure (a second run of
// the same verb continues with what is left).
//
// The web view data removal: "uninstall-remove" takes hold of the whole root/webview tree and
// deletes it only when every node passed. Below the top folder the web view runtime's own access
// entries are admitted (application package and capability SIDs); links, foreign owners and
// activation evidence are refused everywhere. Linux has no sharing violations, so a node another
// process holds open is deleted at once (its name goes away, as with POSIX-semantics deletion)
// and the removal never waits.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "host/hostpackage/layout.h"

namespace kiv::host::hostpackage {

const Error& ErrVerbRefused();            // "maintenance verb refused"
const Error& ErrNotFromExtraction();      // "maintenance must run from setup extraction"
const Error& ErrIdentityFormat();         // "identity format refused"
const Error& ErrWebviewAbsent();          // "WebView2 cache absent"
const Error& ErrWebviewOwner();           // "WebView2 root owner must be current user"
const Error& ErrForeignStaleSAM();        // "foreign stale SAM refused"
const Error& ErrInvalidStaleSAM();        // "invalid stale SAM"

// A stale shadow credential file: (present and valid). Absent is (false, no error).
Result<bool> validateStaleSAM(const std::string& path, std::string_view sid);
// Deletes a valid stale SAM file; nothing when it is absent.
Status removeStaleSAM(const std::string& path, std::string_view sid);

bool allowedWebviewDescendantSID(std::string_view sid, std::string_view user);

struct webviewRemoval {
  std::vector<std::pair<std::string, PinnedHandle>> nodes;  // removal order: contents first

  Status walk(const std::string& path, std::string_view sid, bool folder, bool top);
  Status remove();
};
// The removal of root/webview, or nothing when there is no such folder.
Result<std::optional<webviewRemoval>> prepareWebviewRemoval(const std::string& root, std::string_view sid);

struct previewUninstallPlan {
  std::vector<PinnedHandle> held;
  std::vector<std::string> executables;
  std::vector<std::string> state;
  std::optional<webviewRemoval> cache;
  void close();
};

// The extraction folder (the running program's) with its payload files, held.
Result<std::vector<PinnedHandle>> checkMaintenanceSource(const Setting& setting, const std::string& root,
                                                         std::string_view sid);
// No package program (manager, connector, display observer, shadow server) runs from root/bin.
Status refusePreviewManagers(const std::string& root);
// Every mode's state folder that exists revalidates, its pairing loads and its identity key is
// 64 bytes.
Status validatePreviewModes(const std::string& root, std::string_view sid);
Result<previewUninstallPlan> preparePreviewUninstall(const std::string& root, std::string_view sid, bool keep);
using UninstallVisit = std::function<Status(const std::string& name, bool leave)>;
Status visitPreviewUninstallEntries(const std::vector<std::string>& names, bool keep, const UninstallVisit& visit);

// Runs one verb; its failure is the verb's result (the entry exits 1).
Status PreviewMaintenance(const Setting& setting, std::string_view verb);

}  // namespace kiv::host::hostpackage

// Staging and activation of the package: the install verb puts the package folder
// root/bin/<packageToken> in place from the setup extraction folder (the folder of the running
// program's file), built under "<folder>.staging" and moved into place by one rename; then it
// replaces the launcher and the uninstaller in the package root and writes the installed record,
// rolling those three entries back when that fails. The checked trees serve the uninstall too.
//
// The named steps (durable::MarkStep) a test may end the writer at: "staging-created",
// "copied <entry>", "staged", "entry-replaced <name>", "record-published"; the fsyncs of each
// copy and folder are steps of the durable layer.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "host/hostpackage/layout.h"

namespace kiv::host::hostpackage {

// The names in a folder, sorted.
Result<std::vector<std::string>> SortedNames(const std::string& folder);

const Error& ErrLauncherDiffers();   // "existing package launcher differs"
const Error& ErrDowngrade();         // "downgrade refused"
const Error& ErrEntryTooLarge();     // "entry too large"

// Takes hold of the tree at path (nothing when it does not exist): every object opened as its
// kind (a protected list required only of a top folder), children before their folder in
// `paths`. An entry named "activation-..." in any letter case refuses the whole walk.
Status checkedTreeObject(const std::string& path, std::string_view sid, std::vector<PinnedHandle>& handles,
                         std::vector<std::string>& paths, bool top);
// checkedTreeObject, then every path deleted in order.
Status removeCheckedTree(const std::string& path, std::string_view sid);

// Copies a checked source file to a new private file, flushed; with an expected digest the
// source must have it ("package-incomplete").
Status copyPrivateFile(const std::string& source, const std::string& destination, std::string_view expected,
                       std::string_view sid);
// Replaces root/<name> with a copy of source through root/<name>.pending.
Status replaceEntry(const std::string& root, std::string_view name, const std::string& source, std::string_view sid);

Status stagePreview(const Setting& setting, const std::string& root, std::string_view sid);
Status activatePreview(const Setting& setting, const std::string& root, std::string_view sid);

// Syncs every folder of a staged tree, deepest first, so that the rename publishes entries that
// survive a crash.
Status SyncFolders(const std::string& folder);

// The folder holding the running program's file.
std::string SourceFolder(const Setting& setting);

}  // namespace kiv::host::hostpackage

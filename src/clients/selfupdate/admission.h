// The admission of an update self-test: a run of KivConnect.exe with a self-test option and a
// transaction id proves, before it tests anything, that it belongs to the installation's pending
// transaction in phase "selected" with a clean shutdown, that its parent is the launcher bound to
// that transaction (same process instance, same image, same user and logon as the consent), that
// it runs from one of the transaction's two version folders, and that its version's package, the
// launcher and the launcher's publisher are genuine. What it opened stays held (the roots, the
// version's package files, the launcher process and file) until the release function runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/roots.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/authenticode/authenticode.h"
#include "platform/pinned/pinned.h"
#include "platform/process/process.h"

namespace kiv::clients::selfupdate {

// The publisher check of a lone program file held open: a PE image by its Authenticode
// signature, any other file by its detached signature "<path>.p7s" beside it; a refusal is
// ErrMetadataAuthentication (a context that ended gives its error).
Status VerifyProgramFile(const Context& ctx, const platform::PinnedHandle& file,
                         const platform::PublisherProfile& profile);

// What the admission reads from the system. Native() is the running process's; tests replace
// single members.
struct AdmissionSystem {
  std::function<Status()> restrict_library_search;
  std::function<Result<std::string>()> install_root;
  std::function<Result<std::string>()> data_root;
  std::function<uint32_t()> parent_pid;
  std::function<Result<std::string>()> executable_path;
  // AuthenticateSelected with the build's pinned publisher, profile and codecs digest.
  std::function<Result<std::unique_ptr<p2p::updatefeed::Package>>(const Context&, Reader&, const Selection&)>
      authenticate;
  std::function<Result<platform::Process>(uint32_t pid, uint64_t created, const std::string& image,
                                          const RestartConsent& consent)>
      retain;
  std::function<Status(const Context&, const platform::PinnedHandle&)> verify_launcher;
  std::string publisher_id;  // the releases' pinned publisher identifier, for the store's rules

  // The process's own facts and the build's pinned signing profile.
  static AdmissionSystem Native(platform::PublisherProfile profile, p2p::updatefeed::ATSProfile ats);
};

struct Admission {
  std::string InstallRoot;
  // Root the install root, the vault file layer, no transport and no progress.
  std::unique_ptr<Reader> reader;
  // Closes the launcher file, the launcher process, the package and the roots, once.
  std::function<void()> Release;
  Installation installation;
};

// The thirteen steps of the admission; on failure everything opened is closed again.
Result<Admission> ProbeAdmission(std::string_view id, const AdmissionSystem& system);

}  // namespace kiv::clients::selfupdate

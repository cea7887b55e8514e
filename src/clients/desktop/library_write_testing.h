// A library held in an account graph for the desktop tests: an in-memory graph editor, the write
// side of a library scope selector over it and the device-library write permit of a command.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountgraph/library.h"
#include "clients/accountgraph/records.h"
#include "clients/desktop/library_write.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/signin/errors.h"

namespace kiv::clients::desktop::testing {

// The principal of the permits: a tenant and an object id.
inline constexpr std::string_view kPrincipal = "11111111-2222-4333-8444-555555555555:66666666-7777-4888-8999-aaaaaaaaaaaa";

// A library in memory with its generation; `fail` makes every edit fail.
class MemoryGraph final : public accountgraph::GraphEditor,
                          public accountgraph::LibraryView,
                          public accountgraph::CredentialMetadataReader {
 public:
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override {
    std::lock_guard lock(mu);
    ++edits;
    if (fail) return {generation, Fail(Error::New("device library write failed"))};
    if (expected != generation) return {generation, Fail(accountgraph::ErrGenerationChanged())};
    profile::LibrarySnapshot copy = library;
    if (Status s = edit(copy); !s) return {generation, s};
    library = std::move(copy);
    return {++generation, Ok()};
  }
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>&,
                                                             const accountgraph::LibraryEdit& edit) override {
    return EditLibrary(expected, edit);
  }
  Result<accountgraph::LibraryRead> Library() override {
    std::lock_guard lock(mu);
    return accountgraph::LibraryRead{library, generation};
  }
  Result<profile::CredentialMetadata> CredentialMetadata(std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = credentials.find(std::string(id));
    if (it == credentials.end()) return Fail(Error::New("invalid or unavailable credential"));
    return it->second;
  }

  std::mutex mu;
  profile::LibrarySnapshot library;
  std::uint64_t generation = 0;
  std::map<std::string, profile::CredentialMetadata> credentials;
  bool fail = false;
  int edits = 0;
};

inline accountgraph::Access AccessOf(const std::shared_ptr<MemoryGraph>& graph) {
  accountgraph::Access access;
  access.LibraryView = graph;
  access.GraphEditor = graph;
  return access;
}

// The device-library write permit of one command: its Document's commit, the pinned access of
// the graph; `affiliated`/`device_editor` as the checks of the paired-host and link edits read
// them.
class FakePermit final : public PinnedLibraryWrite {
 public:
  FakePermit(std::shared_ptr<desktopstate::Document> document, std::shared_ptr<MemoryGraph> graph)
      : document_(std::move(document)), access_(AccessOf(graph)) {}
  Status Commit(const std::function<Status()>& fn) override {
    ++commits;
    if (!document_->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    if (signed_out.load()) return Fail(Error::New("not-signed-in/session-lapsed"));
    if (commit_error) return Fail(*commit_error);
    return fn();
  }
  Status withPinnedAccess(const std::function<Status(const accountgraph::Access&)>& fn) const override {
    return fn(access_);
  }
  std::shared_ptr<desktopstate::Document> WriteDocument() const override { return document_; }
  bool Affiliated() const override { return affiliated; }
  std::string Principal() const override { return principal; }
  std::uint64_t AffiliationEpoch() const override { return epoch; }
  Status AffiliationCurrent(const Context&) const override {
    if (!affiliated || signed_out) return Fail(Error::New("not-signed-in/session-lapsed"));
    return Ok();
  }
  bool AffiliatedDeviceEditor() const override { return device_editor; }
  const accountgraph::Access& access() const override { return access_; }

  bool affiliated = true;
  bool device_editor = true;
  std::atomic<bool> signed_out{false};
  std::string principal = std::string(kPrincipal);
  std::uint64_t epoch = 0;
  std::optional<Error> commit_error;
  int commits = 0;

 private:
  std::shared_ptr<desktopstate::Document> document_;
  accountgraph::Access access_;
};

// The write side of a selector over one graph; `graph` absent: the library is outside an
// account graph.
class FakeScopes final : public LibraryWriteScopes {
 public:
  Result<std::optional<accountgraph::Access>> LibraryAccess(const Context&) override {
    if (!graph) return std::optional<accountgraph::Access>();
    return std::optional<accountgraph::Access>(AccessOf(graph));
  }
  Result<std::optional<profile::CredentialMetadata>> DeviceCredentialMetadata(const std::string& id) override {
    auto it = device_credentials.find(id);
    if (it == device_credentials.end()) return std::optional<profile::CredentialMetadata>();
    return std::optional<profile::CredentialMetadata>(it->second);
  }
  bool EditsDeviceLibrary(const accountgraph::Access&) override { return device; }
  void ReportLocalWrite(const accountgraph::Access&) override { ++reported; }
  void SetIdentity(const std::shared_ptr<LoginWriteIdentity>& id) override { identity = id; }
  void ForgetAccount() override { ++forgotten; }
  Result<std::shared_ptr<PinnedLibraryWrite>> PrepareWrite(const Context&,
                                                           const std::shared_ptr<desktopstate::Document>& document,
                                                           std::uint64_t) override {
    if (!graph) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    return std::shared_ptr<PinnedLibraryWrite>(std::make_shared<FakePermit>(document, graph));
  }
  bool LegacyUnlocked(const Context&, std::uint64_t epoch, const accountgraph::LegacyReader&) override {
    unlocked_epochs.push_back(epoch);
    return false;
  }
  Status RecoverPurgeIntents(const Context&) override {
    ++recoveries;
    return Ok();
  }

  std::shared_ptr<MemoryGraph> graph;
  std::map<std::string, profile::CredentialMetadata> device_credentials;
  bool device = true;
  std::atomic<int> reported{0};
  std::atomic<int> forgotten{0};
  std::vector<std::uint64_t> unlocked_epochs;
  std::atomic<int> recoveries{0};
  std::shared_ptr<LoginWriteIdentity> identity;
};

// A purge worker that counts its kicks.
struct CountingPurge final : desktopstate::DevicePurgeWorker {
  void cancel() override { done_->Fire(); }
  std::shared_ptr<sync::Signal> done() override { return done_; }
  void kick() override { ++kicks; }
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::atomic<int> kicks{0};
};

// A sign-in identity; with writes it records the retirement subscription.
class FakeIdentity final : public LoginWriteIdentity {
 public:
  explicit FakeIdentity(bool writes) : writes_(writes) {}
  std::string LibraryIdentity() const override { return "principal-1"; }
  bool OffersAccountWrites() const override { return writes_; }
  std::function<void()> OnAccountWriteRetired(std::function<void()> fn) override {
    ++subscriptions;
    retire = std::move(fn);
    return [this] { ++cancelled; };
  }
  // Signed out: no permit.
  identity::PreparedAccountWrite PrepareAccountWrite(const Context*) override {
    return {std::nullopt, Fail(signin::ErrSessionLapsed())};
  }

  std::function<void()> retire;
  int subscriptions = 0;
  int cancelled = 0;

 private:
  bool writes_;
};

}  // namespace kiv::clients::desktop::testing

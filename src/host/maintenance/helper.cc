#include "host/maintenance/helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/durable/durable.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "base/timefmt/timefmt.h"
#include "host/custody/updatefeed.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "host/maintenance/closing.h"
#include "host/maintenance/execute.h"
#include "host/maintenance/revalidate.h"
#include "platform/files/files.h"

namespace kiv::host::maintenance {

namespace {

using machineservice::ErrAuthorityRefused;
using authority::UpdatePhase;

Status Refused() { return Fail(ErrAuthorityRefused()); }

constexpr std::array<std::string_view, 3> kFeedVerbs = {"check-update", "download-update", "apply-update"};

bool FeedVerb(std::string_view verb) {
  for (std::string_view v : kFeedVerbs) {
    if (v == verb) return true;
  }
  return false;
}

struct Enrolment {
  std::string Key;
  std::string ExpiresAt;
  static const json::Table<Enrolment>& JsonTable() {
    static const json::Table<Enrolment> table{
        {json::Required("Key", &Enrolment::Key), json::Required("ExpiresAt", &Enrolment::ExpiresAt)},
        json::UnknownMembers::kRefuse,
        json::NameMatch::kExact};
    return table;
  }
};

Status FeedRun(HelperHost& host, Clock& clock, OpenedPackage& package, HelperStore& store, std::string_view verb) {
  if (Status s = store.EnsureSettings(Context::Background(clock)); !s) return s;
  std::pair<Context, Canceler> timed = WithTimeout(Context::Background(clock), kFeedRunBudget);
  const Context& ctx = timed.first;
  return store.WithWork(ctx, [&]() -> Status {
    Result<authority::UpdateSettings> settings = store.Settings();
    if (!settings) return Fail(settings.error());
    authority::UpdateStatus status;
    status.Version = 1;
    status.InstallationID = package.installed().InstallationID;
    status.Settings = *settings;
    status.InstalledVersion = std::string(kInstalledVersion);
    if (Result<authority::UpdateStatus> previous = store.ReadStatus(); previous) status.LastCheck = previous->LastCheck;
    status.SetPhase(UpdatePhase::kChecking);
    (void)store.PublishStatus(status);
    auto failed = [&](const Error& e) {
      status.SetPhase(UpdatePhase::kFailed);
      status.Reason = updateReason(e);
      (void)store.PublishStatus(status);
      return Fail(e);
    };

    Result<std::shared_ptr<UpdateFeed>> verifier = host.UpdateVerifier(package, store);
    if (!verifier) return failed(verifier.error());
    UpdateFeed& feed = **verifier;
    Result<std::optional<FeedOffer>> offer = feed.CheckMetadata(ctx);
    if (!offer) return failed(offer.error());
    status.LastCheck = clock.Now();
    if (!offer->has_value()) {
      status.SetPhase(UpdatePhase::kEndpointChecked);
      return store.PublishStatus(status);
    }
    const FeedOffer& candidate = **offer;
    status.CandidateVersion = candidate.version;
    status.TotalBytes = candidate.size;
    status.SetPhase(UpdatePhase::kUnverifiedOffer);
    if (!settings->AutoDownload) {
      if (verb == "check-update") return store.PublishStatus(status);
      if (verb == "apply-update") feed.ForbidDownload();
    }
    feed.SetProgress([&](int64_t written) {
      status.DownloadedBytes = written;
      (void)store.PublishStatus(status);
    });
    status.SetPhase(UpdatePhase::kDownloading);
    (void)store.PublishStatus(status);
    Status downloaded = feed.Download(ctx, candidate);
    struct CandidateClosing {
      UpdateFeed& feed;
      ~CandidateClosing() { feed.CloseCandidate(); }
    } closing{feed};
    // The progress function refers to this frame's status; nothing may call it from here on.
    feed.SetProgress(nullptr);
    if (!downloaded) return failed(downloaded.error());
    status.Verified = true;
    status.CandidateID = candidate.sha256;
    status.Release = candidate.release;
    status.DownloadedBytes = status.TotalBytes;
    status.SetPhase(UpdatePhase::kStaged);
    if (Status s = store.PublishStatus(status); !s) return s;
    if (verb == "apply-update" || settings->Install == "automatic-beta") {
      return host.ExecuteHostUpdate(ctx, package, store, feed);
    }
    return Ok();
  });
}

Status Enroll(HelperHost& host, HelperStore& store) {
  Result<Bytes> input = host.ReadInput(kEnrolmentLimit + 1);
  if (!input) return Refused();
  return EnrollFromDocument(*input, store);
}

Status Initialize(HelperHost& host, Clock& clock, OpenedPackage& package, HelperStore& store) {
  if (Status s = host.RequireOwnedServicesStopped(package); !s) return s;
  if (Status s = package.TakeLifetime(true); !s) return s;
  Result<AcquisitionInstaller> installer = host.SelectAcquisitionMSI(package);
  if (!installer) return Fail(installer.error());
  if (installer->size > kInstallerLimit) return Refused();
  Result<std::vector<IdentityEntry>> inventory = host.VerifyIdentity(*installer);
  if (!inventory) return Fail(inventory.error());
  for (const IdentityEntry& entry : *inventory) {
    if (!validHostUpdatePath(entry.name)) return Refused();
  }
  const Context ctx = Context::Background(clock);
  if (Status s = host.AuthenticateAndInitialize(ctx, package, store, *installer, *inventory); !s) return s;
  if (Status s = KeepFileCopy(installer->file.get(), host.OriginalInstallerPath(package),
                              [&host](const std::string& path) { return host.CreateUpdateFile(path); });
      !s) {
    return s;
  }
  return store.EnsureSettings(ctx);
}

Error SysError(const std::string& what, int e) { return Error::New(what + ": " + std::strerror(e)); }

}  // namespace

HostUpdateFeed::HostUpdateFeed(std::unique_ptr<HostUpdateVerifier> verifier) : verifier_(std::move(verifier)) {}

HostUpdateFeed::~HostUpdateFeed() { CloseCandidate(); }

Result<std::optional<FeedOffer>> HostUpdateFeed::CheckMetadata(const Context& ctx) {
  offer_.reset();
  Result<p2p::updatefeed::MetadataResult> checked = verifier_->verifier().CheckMetadata(ctx);
  if (!checked) return Fail(checked.error());
  if (!checked->Offer) return std::optional<FeedOffer>();
  offer_ = std::move(checked->Offer);
  const p2p::updatefeed::Release& r = offer_->Release();
  const p2p::updatefeed::Artifact& a = offer_->Artifact();
  return std::optional<FeedOffer>(FeedOffer{r.version, a.size, a.sha256, r.release_sequence});
}

void HostUpdateFeed::ForbidDownload() { verifier_->reader().ForbidDownload(); }

void HostUpdateFeed::SetProgress(std::function<void(int64_t)> progress) {
  verifier_->reader().SetProgress(std::move(progress));
}

Status HostUpdateFeed::Download(const Context& ctx, const FeedOffer& offer) {
  if (!offer_ || offer_->Artifact().sha256 != offer.sha256 || offer_->Artifact().size != offer.size) return Refused();
  CloseCandidate();
  Result<std::unique_ptr<p2p::updatefeed::Candidate>> got = verifier_->verifier().Download(ctx, &*offer_);
  if (!got) return Fail(got.error());
  candidate_ = std::move(*got);
  metadata_ = {offer_->document().Header.MetadataSequence, offer_->payload_digest()};
  return Ok();
}

void HostUpdateFeed::CloseCandidate() {
  if (candidate_) (void)candidate_->Close();
  candidate_.reset();
}

Status HostUpdateFeed::CommitAfterHealth(const Context& ctx) {
  return verifier_->verifier().CommitAfterHealth(ctx, candidate_.get());
}

std::optional<HostUpdateCandidate> HostUpdateFeed::ApplyCandidate() const {
  if (!candidate_ || !candidate_->open()) return std::nullopt;
  const p2p::updatefeed::Artifact& a = candidate_->Artifact();
  return HostUpdateCandidate{candidate_->Release(),
                             {a.path, static_cast<uint64_t>(a.size), a.sha256},
                             candidate_->Inventory(),
                             candidate_->InventorySHA256(),
                             candidate_->Identity(),
                             metadata_};
}

void HostUpdateFeed::Bind(HostUpdateMachine& machine) {
  const UpdateVerifierSetup& setup = verifier_->setup();
  machine.floors = [&setup]() -> Result<custody::FeedFloors> {
    Result<custody::FeedState> state = ReadFeedState(Context::Background(*setup.clock), setup.update);
    if (!state) return Fail(state.error());
    return state->floors;
  };
  const std::string publisher_id = setup.profile.PublisherID;
  machine.parse_identity = [publisher_id](ByteView identity) { return ParseHostIdentity(identity, publisher_id); };
  machine.commit_after_health = [this](const Context& ctx) { return CommitAfterHealth(ctx); };
}

std::string updateReason(const Error& failure) {
  if (Is(failure, custody::ErrUpdateStateCorrupt())) return "bootstrap-required";
  if (Is(failure, custody::ErrUpdateStale())) return "stale";
  if (Is(failure, custody::ErrUpdateIncompatible())) return "incompatible";
  if (Is(failure, custody::ErrUpdateRollback())) return "rollback-refused";
  if (Is(failure, ErrAuthorityRefused())) return "credential-or-policy";
  return "verification-or-download";
}

bool validHostUpdatePath(std::string_view path) {
  return !path.empty() && path.find(':') == std::string_view::npos && path.find('\\') == std::string_view::npos &&
         path.find("..") == std::string_view::npos && path.front() != '/';
}

Status KeepFileCopy(int source, const std::string& path,
                    const std::function<Result<durable::UniqueFd>(const std::string&)>& create) {
  const std::string temp = path + ".partial";
  if (Status s = platform::RemoveFileIfPresent(temp); !s) return s;
  // A copy already there is kept; where that cannot be told, the link below settles it.
  if (Result<bool> there = platform::Exists(path); there && *there) return Ok();
  Result<durable::UniqueFd> out = create(temp);
  if (!out) return Fail(out.error());
  std::array<char, 65536> buffer;
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read installer", errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out->get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SysError("write " + temp, errno));
      done += w;
    }
    offset += n;
    durable::MarkStep("copy-written");
  }
  if (Status s = durable::SyncClose(std::move(*out), temp); !s) return s;
  durable::MarkStep("copy-flushed");
  // A copy that appeared meanwhile is kept as it is.
  return durable::PublishByLink(temp, path, "copy-linked", durable::OnExisting::kKeep);
}

Result<Bytes> ReadBoundedInput(int fd, size_t limit) {
  // Read straight into room for the whole limit: a buffer that grew would free a copy of the
  // part read before, and a stack buffer would keep one.
  Bytes bytes(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Wipe(bytes);
      return Fail(Error::New("read standard input"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Status EnrollFromDocument(Bytes& input, HelperStore& store) {
  Enrolment doc;
  Bytes key;
  struct Wiper {
    Bytes& input;
    Enrolment& doc;
    Bytes& key;
    ~Wiper() {
      Wipe(input);
      Wipe(doc.Key);
      Wipe(key);
    }
  } wiper{input, doc, key};
  // Decoded here rather than by StrictJSON, whose value and decoded copy would be freed unwiped.
  Result<json::Value> value = machineservice::StrictJSONValue(input, kEnrolmentLimit);
  if (!value) return Refused();
  Status decoded = json::Codec<Enrolment>::Decode(*value, doc, json::Path(), json::CodecOptions{});
  json::WipeTexts(*value);
  if (!decoded) return Refused();
  key.assign(reinterpret_cast<const std::byte*>(doc.Key.data()),
             reinterpret_cast<const std::byte*>(doc.Key.data()) + doc.Key.size());
  Wipe(doc.Key);
  Result<Time> expires = timefmt::Parse(doc.ExpiresAt);
  if (!expires) return Refused();
  return store.EnrollCredential(key, *expires);
}

Status RunUpdateHelper(HelperHost& host, Clock& clock, std::string_view verb) {
  if (!host.SafeDLLSearch()) return Refused();
  if (!host.RequireMaintenanceToken()) return Refused();
  if (FeedVerb(verb) && !host.AllowServiceIdentityQueries()) return Refused();
  Result<PackageRef> opened = host.OpenMaintenancePackage();
  if (!opened) return Fail(opened.error());
  PackageRef package = std::move(*opened);
  Closing<OpenedPackage> closing_package{package.get()};
  Result<std::string> image = host.SelfImage();
  if (!image || *image != package->Directory() + "/" + std::string(kMaintenanceImage) ||
      !host.RequireMember(*package, kMaintenanceImage)) {
    return Refused();
  }
  Result<std::shared_ptr<HelperStore>> store = host.OpenUpdateStateStore(*package);
  if (!store) return Fail(store.error());
  Closing<HelperStore> closing_store{store->get()};
  if (FeedVerb(verb)) return FeedRun(host, clock, *package, **store, verb);
  if (verb == "enroll-updates") return Enroll(host, **store);
  if (verb == "initialize-updates") return Initialize(host, clock, *package, **store);
  return Refused();
}

void BindUpdateHelper(Verbs& verbs, HelperHost& host, Clock& clock) {
  verbs.update_helper = [&host, &clock](std::string_view verb) { return RunUpdateHelper(host, clock, verb); };
}

}  // namespace kiv::host::maintenance

#include "clients/selfupdate/service.h"

#include <cctype>

#include "clients/selfupdate/capabilities.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

std::string Reason(const Error& err) {
  if (Is(err, uf::ErrStaleMetadata())) return "stale-feed";
  if (Is(err, uf::ErrStateCorrupt())) return "bootstrap-or-repair-required";
  if (Is(err, uf::ErrRollback())) return "rollback-refused";
  if (Is(err, uf::ErrIncompatibleRelease())) return "incompatible-release";
  if (Is(err, uf::ErrPackageMismatch()) || Is(err, uf::ErrMalformedMetadata())) return "package-mismatch";
  if (Is(err, uf::ErrMetadataAuthentication())) return "verification-or-credential";
  return "download-or-storage";
}

std::string Locale(const std::vector<std::string>& languages) {
  static const char* const kCodes[] = {"en", "de", "es", "fr", "ja", "ko", "nb-NO", "nl", "pt-BR", "pt-PT", "zh-Hans",
                                       "zh-Hant"};
  for (const std::string& language : languages) {
    std::string name = language;
    for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string primary = name.substr(0, name.find('-'));
    auto ends = [&](std::string_view tail) {
      return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (primary.size() == 2) {
      if (primary == "pt") return ends("-br") ? "pt-BR" : "pt-PT";
      if (primary == "zh") {
        return name.find("hant") != std::string::npos || ends("-tw") || ends("-hk") || ends("-mo") ? "zh-Hant" : "zh-Hans";
      }
      if (primary == "nb" || primary == "no") return "nb-NO";
    }
    for (const char* code : kCodes) {
      if (primary == code) return code;
    }
  }
  return "en";
}

std::vector<std::string> LocalDataFormats() {
  return {"credentials-vault-v1", "device-wrapping-v1", "store-v2",           "device-library-v2",
          "msal-dpapi-v1",        "session-journal-v1", "ruzozar-custody-v1", "codec-" + ProbeContractDigest()};
}

Result<std::unique_ptr<Service>> Service::New(Reader* reader, uf::Config config, std::string installed_version) {
  if (reader == nullptr || config.Runtime.Target.Product != uf::kProductClient) return Fail(uf::ErrPackageMismatch());
  std::unique_ptr<Service> s(new Service());
  config.Reader = reader;
  s->clock_ = config.Clock;
  Result<std::unique_ptr<uf::Verifier>> verifier = uf::Verifier::New(std::move(config));
  if (!verifier) return Fail(verifier.error());
  s->verifier_ = std::move(*verifier);
  s->reader_ = reader;
  s->snapshot_.InstalledVersion = std::move(installed_version);
  s->snapshot_.Phase = std::string(kPhaseIdle);
  Service* self = s.get();
  reader->Progress = [self](int64_t written) {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->snapshot_.DownloadedBytes = written;
  };
  return s;
}

Snapshot Service::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_;
}

void Service::set_notice(std::string notice) {
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_.Notice = std::move(notice);
}

void Service::set_phase(std::string_view phase) {
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_.Phase = std::string(phase);
}

std::unique_lock<std::mutex> Service::TryWork() { return std::unique_lock<std::mutex>(work_, std::try_to_lock); }

Status Service::Check(const Context& ctx) {
  std::unique_lock<std::mutex> work(work_, std::try_to_lock);
  if (!work.owns_lock()) return Ok();
  if (closed_ || restarting_) return Fail(Canceled());
  if (candidate_) {
    (void)candidate_->Close();
    candidate_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    Snapshot fresh;
    fresh.InstalledVersion = snapshot_.InstalledVersion;
    fresh.Phase = std::string(kPhaseChecking);
    fresh.Notice = snapshot_.Notice;
    snapshot_ = std::move(fresh);
  }
  auto failed = [&](const Error& err) -> Status {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_.Phase = std::string(kPhaseFailed);
    snapshot_.Reason = Reason(err);
    snapshot_.Verified = false;
    return Fail(err);
  };
  Result<uf::MetadataResult> metadata = verifier_->CheckMetadata(ctx);
  if (!metadata) return failed(metadata.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_.LastCheck = clock_->Now();
  }
  if (!metadata->Offer) {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_.Phase = std::string(kPhaseEndpointChecked);
    return Ok();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_.CandidateVersion = metadata->Offer->Release().version;
    snapshot_.TotalBytes = metadata->Offer->Artifact().size;
    snapshot_.Phase = std::string(kPhaseDownloading);
  }
  // A refusal removes what this download wrote, not what an earlier verified one of the same
  // digest did.
  reader_->Forget(metadata->Offer->Artifact());
  Result<std::unique_ptr<uf::Candidate>> downloaded = verifier_->Download(ctx, &*metadata->Offer);
  if (!downloaded) {
    // No unverified program stays in the install root.
    (void)reader_->Discard(metadata->Offer->Artifact());
    return failed(downloaded.error());
  }
  candidate_ = std::move(*downloaded);
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_.CandidateID = candidate_->Artifact().sha256;
  snapshot_.Verified = true;
  snapshot_.DownloadedBytes = snapshot_.TotalBytes;
  snapshot_.Phase = std::string(kPhaseStaged);
  return Ok();
}

void Service::Run(const Context& ctx) {
  while (!ctx.Done()) {
    {
      auto bounded = WithTimeout(ctx, kCheckTimeout);
      (void)Check(bounded.first);
      bounded.second();
    }
    // The interval counts from the end of the check, on the context's clock.
    if (!ctx.Sleep(kCheckInterval)) return;
  }
}

Status Service::Close() {
  std::lock_guard<std::mutex> work(work_);
  closed_ = true;
  Status s = Ok();
  if (candidate_) s = candidate_->Close();
  candidate_.reset();
  return s;
}

}  // namespace kiv::clients::selfupdate

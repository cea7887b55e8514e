#include "host/maintenance/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable/durable.h"
#include "host/custody/updatefeed.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

namespace {

Status Refused() { return Fail(ErrAuthorityRefused()); }

Error SysError(const std::string& what, int e) { return Error::New(what + ": " + std::strerror(e)); }

}  // namespace

Result<size_t> UpdateProgressWriter::Write(ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      total_ += static_cast<int64_t>(done);
      return Fail(SysError("write download", errno));
    }
    done += static_cast<size_t>(n);
  }
  total_ += static_cast<int64_t>(done);
  if (progress_) {
    const MonoTime now = clock_.Monotonic();
    if (!last_ || now - *last_ > kProgressInterval) {
      last_ = now;
      reported_ = total_;
      progress_(total_);
    }
  }
  return done;
}

Status HostUpdateReader::Download(const Context& ctx, const custody::FeedArtifact& artifact,
                                  const std::string& folder) {
  if (!transport_) return Refused();
  const custody::Environment& env = *package_.environment();
  const std::string final_path = folder + "/" + std::string(kStageLogicalName);
  const std::string temp = final_path + ".partial";
  Result<durable::UniqueFd> out = custody::CreateUpdateFile(env, temp);
  if (!out) return Fail(out.error());
  UpdateProgressWriter writer(out->get(), progress_, clock_);
  Status got = (*transport_)(ctx, artifact, kArtifactLimit, writer);
  // The reports are spaced out in time: the last one gives the count the download ended with.
  if (progress_ && writer.total() != writer.reported()) progress_(writer.total());
  durable::MarkStep("download-written");
  Status flushed = durable::SyncClose(std::move(*out), temp);
  if (!got || !flushed) {
    (void)platform::RemoveFile(temp);
    std::vector<Error> errors;
    if (!got) errors.push_back(got.error());
    if (!flushed) errors.push_back(flushed.error());
    return Fail(Error::Join(errors));
  }
  durable::MarkStep("download-flushed");
  return durable::PublishByLink(temp, final_path, "download-linked");
}

Result<HostUpdatePackage> HostUpdateReader::Open(const Context& ctx, const custody::FeedArtifact& artifact) {
  const custody::Environment* env = package_.environment();
  if (env == nullptr || !checks_.verify || !checks_.parse || !checks_.stage_layout || !checks_.extract ||
      !custody::IsLowerHexSHA256(artifact.sha256) || artifact.size > kArtifactLimit) {
    return Fail(ErrAuthorityRefused());
  }
  Result<std::string> spool = custody::CreateUpdateSpool(package_);
  if (!spool) return Fail(spool.error());
  const std::string folder = *spool + "/" + artifact.sha256;
  {
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kCandidateSDDL);
    if (!sd) return Fail(sd.error());
    Status made = platform::CreateFolderWithSecurity(folder, *sd, env->ids);
    if (!made && durable::Errno(made.error()) != EEXIST) return Fail(made.error());
  }
  Result<platform::PinnedHandle> pinned_folder = custody::Pin(*env, folder, true, false, platform::kSystemSID);
  if (!pinned_folder) return Fail(pinned_folder.error());

  const std::string msi_path = folder + "/" + std::string(kStageLogicalName);
  // A download killed after it was linked in leaves its temporary name as a second link.
  const std::string temp = msi_path + ".partial";
  if (Status s = platform::RemoveFileIfPresent(temp); !s) return Fail(s.error());
  Result<bool> have = durable::EntryExists(msi_path);
  if (!have) return Fail(have.error());
  if (!*have) {
    if (Status s = Download(ctx, artifact, folder); !s) return Fail(s.error());
  }
  Result<platform::PinnedHandle> msi = custody::Pin(*env, msi_path, false, true, platform::kSystemSID);
  if (!msi) return Fail(msi.error());
  struct stat st {};
  if (::fstat(msi->fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) != artifact.size) {
    return Fail(ErrAuthorityRefused());
  }
  // A package found in the spool stands there whole.
  if (*have && progress_) progress_(static_cast<int64_t>(artifact.size));

  Result<Bytes> identity_bytes = checks_.verify(ctx, *msi);
  if (!identity_bytes) return Fail(identity_bytes.error());
  Result<SignedIdentity> identity = checks_.parse(*identity_bytes);
  if (!identity) return Fail(identity.error());
  if (Status s = checks_.stage_layout(*msi, *identity); !s) return Fail(s.error());

  const std::string payload = folder + "/payload";
  Result<bool> laid_out = durable::EntryExists(payload);
  if (!laid_out) return Fail(laid_out.error());
  if (!*laid_out) {
    if (Status s = checks_.extract(ctx, *msi, folder, *identity); !s) return Fail(s.error());
  }
  Result<PinnedPayload> files = PinUpdatePayload(*env, payload, identity->Files);
  if (!files) return Fail(files.error());

  HostUpdatePackage out;
  out.identity = std::move(*identity);
  out.pinned.files.push_back({std::string(kStageLogicalName), static_cast<int64_t>(artifact.size), 0});
  out.pinned.held.push_back(std::move(*msi));
  const size_t offset = out.pinned.held.size();
  for (platform::PinnedHandle& h : files->held) out.pinned.held.push_back(std::move(h));
  for (PayloadFile file : files->files) {
    file.reader += offset;
    out.pinned.files.push_back(std::move(file));
  }
  candidate_root_ = folder;
  return out;
}

}  // namespace kiv::host::maintenance

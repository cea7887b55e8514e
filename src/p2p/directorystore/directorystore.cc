#include "p2p/directorystore/directorystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kiv::p2p::directorystore {

const Error& ErrEmptyPath() {
  static const Error e = Error::New("directorystore: empty path");
  return e;
}

const Error& ErrWriterLockHeld() {
  static const Error e = Error::New("directorystore: writer lock held");
  return e;
}

namespace {

Error Sys(std::string_view op, const std::string& path, int e) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(e)).WithPayload(durable::OsError{e});
}

// mkdir -p with mode 0700 for every folder it makes (set explicitly, whatever the umask).
Status MakeFolders(const std::string& folder) {
  if (folder.empty()) return Ok();
  std::vector<std::string> missing;
  std::string at = folder;
  struct stat st {};
  while (!at.empty() && stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Sys("stat", at, errno));
    missing.push_back(at);
    std::size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) break;
    at = at.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Fail(Sys("mkdir", *it, errno));
    if (chmod(it->c_str(), 0700) != 0) return Fail(Sys("chmod", *it, errno));
  }
  return Ok();
}

}  // namespace

Status Lock::Release() {
  std::lock_guard<std::mutex> hold(mu_);
  if (!file_) return Ok();
  // Closing the descriptor both unlocks the byte and closes the file; neither reports an error
  // on this system.
  file_->Unlock();
  file_.reset();
  if (!after_release_) return Ok();
  std::function<Status()> hook = std::move(after_release_);
  after_release_ = nullptr;
  return hook();
}

void Lock::SetAfterRelease(std::function<Status()> hook) {
  std::lock_guard<std::mutex> hold(mu_);
  after_release_ = std::move(hook);
}

bool Lock::held() const {
  std::lock_guard<std::mutex> hold(mu_);
  return file_.has_value();
}

Status Release(Lock* lock) {
  if (!lock) return Ok();
  return lock->Release();
}

Result<std::unique_ptr<Lock>> AcquireLock(const std::string& path) {
  if (path.empty()) return Fail(ErrEmptyPath());
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    if (Status s = MakeFolders(slash == 0 ? "/" : path.substr(0, slash)); !s) return Fail(s.error());
  }
  Result<durable::LockFile> file = durable::LockFile::TryLock(durable::LockFile::PathFor(path));
  if (!file) {
    if (Is(file.error(), durable::ErrLocked())) return Fail(ErrWriterLockHeld());
    return Fail(file.error());
  }
  return std::make_unique<Lock>(std::move(*file));
}

}  // namespace kiv::p2p::directorystore

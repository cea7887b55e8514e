#include "host/maintenance/extract.h"

#include <libgcab.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/durable/durable.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/cabinet.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

namespace {

constexpr uint32_t kDirectoryAttribute = 16;

Error SysError(const std::string& what, int e) { return platform::ErrnoError(what, e); }

size_t Utf16Units(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;  // a surrogate pair
  }
  return n;
}

// Gone, whatever it is; a link is removed, never followed.
Status RemoveStale(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(SysError("remove " + path, ec.value()));
  return Ok();
}

Status Flush(const std::string& path, bool directory) { return durable::SyncEntry(path, directory, platform::ErrnoError); }

template <class T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// One extraction's state, seen by the cabinet's file callback.
struct Iteration {
  const Context* ctx = nullptr;
  std::map<std::string, const StageFile*> staged;  // by ID
  std::set<std::string> extracted;
  std::string final_root;  // the "payload" folder the targets are counted against
  GCancellable* cancel = nullptr;
  bool failed = false;
  bool cancelled = false;

  gboolean Abort() {
    failed = true;
    g_cancellable_cancel(cancel);
    return FALSE;
  }

  gboolean OnFile(GCabFile* file) {
    if (!ctx->Check()) {
      cancelled = true;
      return Abort();
    }
    const char* name = gcab_file_get_name(file);
    if (name == nullptr) return Abort();
    auto found = staged.find(name);
    if (found == staged.end() || extracted.contains(found->first)) return Abort();
    const StageFile& f = *found->second;
    if (static_cast<int64_t>(gcab_file_get_size(file)) != f.Size) return Abort();
    if ((gcab_file_get_attributes(file) & kDirectoryAttribute) != 0) return Abort();
    if (Utf16Units(final_root + "/" + f.Name) > kExtractPathLimit) return Abort();
    gcab_file_set_extract_name(file, f.Name.c_str());
    extracted.insert(found->first);
    return TRUE;
  }
};

gboolean OnCabinetFile(GCabFile* file, gpointer data) { return static_cast<Iteration*>(data)->OnFile(file); }

// The staged files' folders below root, each made with the payload's access list and pinned; the
// folders in creation order.
Result<std::vector<std::string>> MakeFolders(const custody::Environment& env, const std::string& root,
                                             const StageLayout& layout, const platform::SecurityDescriptor& sd) {
  std::vector<std::string> made;
  std::set<std::string> seen;
  for (const StageFile& f : layout.Files) {
    for (size_t slash = f.Name.find('/'); slash != std::string::npos; slash = f.Name.find('/', slash + 1)) {
      const std::string folder = root + "/" + f.Name.substr(0, slash);
      if (!seen.insert(folder).second) continue;
      if (Status s = platform::CreateFolderWithSecurity(folder, sd, env.ids);
          !s && durable::Errno(s.error()) != EEXIST) {
        return Fail(s.error());
      }
      Result<platform::PinnedHandle> pinned = custody::Pin(env, folder, true, false, platform::kSystemSID);
      if (!pinned) return Fail(pinned.error());
      made.push_back(folder);
    }
  }
  return made;
}

}  // namespace

Result<StageLayout> ExtractStageData(const Context& ctx, const custody::Environment& env,
                                     const std::function<Status()>& verify_publisher, const std::string& msi_path,
                                     const std::string& candidate, const SignedIdentity& expected,
                                     const IdentityParser& parse) {
  Result<StageLayout> layout = ReadStageLayout(verify_publisher, msi_path, expected, parse);
  if (!layout) return Fail(layout.error());
  if (layout->cabinets.size() != 1) return Fail(ErrAuthorityRefused());

  const std::string final_root = candidate + "/" + std::string(kPayloadFolder);
  const std::string root = candidate + "/" + std::string(kPayloadPartial);
  const std::string cab = candidate + "/" + std::string(kAcquisitionCabinet);
  Result<bool> laid_out = durable::EntryExists(final_root, platform::ErrnoError);
  if (!laid_out) return Fail(laid_out.error());
  if (*laid_out) return Fail(SysError("create " + final_root, EEXIST));
  // What a failed or killed run left.
  if (Status s = RemoveStale(cab); !s) return Fail(s.error());
  if (Status s = RemoveStale(root); !s) return Fail(s.error());

  if (Status s = CopyStageCabinet(ctx, env, msi_path, layout->cabinets.front(), candidate); !s) return Fail(s.error());
  durable::MarkStep("cabinet-copied");

  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kPayloadSDDL);
  if (!sd) return Fail(sd.error());
  if (Status s = platform::CreateFolderWithSecurity(root, *sd, env.ids); !s) return Fail(s.error());
  Result<std::vector<std::string>> folders = MakeFolders(env, root, *layout, *sd);
  if (!folders) return Fail(folders.error());

  Iteration it;
  it.ctx = &ctx;
  it.final_root = final_root;
  for (const StageFile& f : layout->Files) it.staged.emplace(f.ID, &f);
  GPtr<GCancellable> cancel(g_cancellable_new());
  it.cancel = cancel.get();
  {
    GPtr<GFile> cab_file(g_file_new_for_path(cab.c_str()));
    GError* err = nullptr;
    GPtr<GFileInputStream> in(g_file_read(cab_file.get(), nullptr, &err));
    if (!in) {
      g_clear_error(&err);
      return Fail(ErrAuthorityRefused());
    }
    GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
    bool ok = gcab_cabinet_load(cabinet.get(), G_INPUT_STREAM(in.get()), nullptr, &err) != FALSE;
    if (ok) {
      GPtr<GFile> target(g_file_new_for_path(root.c_str()));
      ok = gcab_cabinet_extract_simple(cabinet.get(), target.get(), OnCabinetFile, &it, cancel.get(),
                                       &err) != FALSE;
    }
    g_clear_error(&err);
    if (it.cancelled) {
      if (Status done = ctx.Check(); !done) return Fail(done.error());
    }
    if (!ok || it.failed || it.extracted.size() != layout->Files.size()) return Fail(ErrAuthorityRefused());
  }
  durable::MarkStep("payload-extracted");

  for (const StageFile& f : layout->Files) {
    const std::string path = root + "/" + f.Name;
    if (Status s = custody::sealUpdateFile(env, path); !s) return Fail(s.error());
    if (Status s = Flush(path, false); !s) return Fail(s.error());
  }
  for (auto folder = folders->rbegin(); folder != folders->rend(); ++folder) {
    if (Status s = Flush(*folder, true); !s) return Fail(s.error());
  }
  if (Status s = Flush(root, true); !s) return Fail(s.error());
  durable::MarkStep("payload-sealed");
  if (Status s = durable::RenameNoReplace(root, final_root, platform::ErrnoError); !s) return Fail(s.error());
  durable::MarkStep("payload-renamed");
  if (Status s = platform::RemoveFile(cab); !s) return Fail(s.error());
  if (Status s = durable::SyncFolder(candidate); !s) return Fail(s.error());
  return layout;
}

}  // namespace kiv::host::maintenance

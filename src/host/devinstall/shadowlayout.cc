#include "host/devinstall/shadowlayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/durable/durable.h"
#include "host/custody/custody.h"
#include "platform/files/files.h"
#include "platform/module/packagecopy.h"

namespace kiv::host::devinstall {

namespace {

using Renames = std::vector<std::pair<std::string, std::string>>;

Error Failed(const std::string& what) { return Error::New("development install: shadow folder: " + what); }

Status Own(const std::string& path, mode_t mode) {
  if (::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), mode) != 0) return Fail(Failed("own " + path));
  return Ok();
}

}  // namespace

Status MakeInstallFolders(const std::string& root, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(Error::New("development install: make " + path + ": " + ec.message()));
  for (std::filesystem::path p(path); p.string().size() > root.size(); p = p.parent_path()) {
    if (!platform::SetMode(p.string(), 0755)) return Fail(Error::New("development install: chmod " + p.string()));
  }
  return Ok();
}

Result<std::vector<std::string>> LayOutShadowFolder(const std::string& root, const std::string& package_directory,
                                                    const ShadowBuild& build) {
  const std::string shadow = package_directory + "/shadow";
  if (Status s = MakeInstallFolders(root, shadow + "/providers"); !s) return Fail(s.error());
  if (Status s = MakeInstallFolders(root, shadow + "/licenses"); !s) return Fail(s.error());
  const std::string sys = build.system_libraries + "/";
  const Renames versions = {{platform::kSystemOpenSSLVersionPrefix, platform::kPackageOpenSSLVersionPrefix}};
  const Renames openssl = {{"libssl.so.3", "libssl-3-x64.dll"}, {"libcrypto.so.3", "libcrypto-3-x64.dll"}};
  Renames freerdp_needs = openssl;
  freerdp_needs.emplace_back("libwinpr2.so.2", "winpr3.dll");
  struct Copy {
    std::string member, from;
    bool keep_name;
    Renames needed, versions;
  };
  const std::vector<Copy> copies = {
      {"shadow/libcrypto-3-x64.dll", sys + "libcrypto.so.3", false, {}, versions},
      {"shadow/libssl-3-x64.dll", sys + "libssl.so.3", false, {{"libcrypto.so.3", "libcrypto-3-x64.dll"}}, versions},
      {"shadow/providers/legacy.dll", sys + "ossl-modules/legacy.so", true, {{"libcrypto.so.3", "libcrypto-3-x64.dll"}},
       versions},
      {"shadow/winpr3.dll", sys + "libwinpr2.so.2", false, openssl, versions},
      {"shadow/freerdp-server3.dll", sys + "libfreerdp2.so.2", false, freerdp_needs, versions},
      {"shadow/freerdp-shadow3.dll", build.library, false,
       {{"libfreerdp2.so.2", "freerdp-server3.dll"}, {"libwinpr2.so.2", "winpr3.dll"}}, {}},
  };
  std::vector<std::string> written;
  for (const Copy& c : copies) {
    const std::string to = package_directory + "/" + c.member;
    if (Status s = platform::MakePackageCopy({c.from, to, c.keep_name, c.needed, c.versions}); !s) {
      return Fail(Error::Wrap("development install: shadow folder: " + c.member + ": ", s.error()));
    }
    if (Status s = Own(to, 0755); !s) return Fail(s.error());
    written.push_back(c.member);
  }
  // Taken as built (the build report) or as an empty object: copied unchanged.
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"shadow/freerdp3.dll", build.build_config},
      {"shadow/freerdp-shadow-subsystem3.dll", build.empty_object},
      {"shadow/winpr-tools3.dll", build.empty_object},
      {"shadow/cjson.dll", build.empty_object},
      {"shadow/z.dll", build.empty_object},
      {"shadow/vcruntime140.dll", build.empty_object},
  };
  for (const auto& [member, from] : plain) {
    const std::string to = package_directory + "/" + member;
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Failed(member + " from " + from + ": " + ec.message()));
    if (Status s = Own(to, 0755); !s) return Fail(s.error());
    written.push_back(member);
  }
  durable::FileOptions text;
  text.mode = 0644;
  text.owner_uid = 0;
  text.owner_gid = 0;
  auto write = [&](const std::string& member, ByteView bytes) -> Status {
    if (Status s = durable::WriteFileAtomic(package_directory + "/" + member, bytes, text); !s) {
      return Fail(Error::Wrap("development install: shadow folder: " + member + ": ", s.error()));
    }
    written.push_back(member);
    return Ok();
  };
  if (Status s = write("shadow/openssl.cnf", AsBytes(custody::kShadowOpenSSLConfig)); !s) return Fail(s.error());
  // The licence texts Debian ships with the libraries copied; the two members that are empty
  // objects here say so.
  const std::vector<std::pair<std::string, std::string>> licences = {
      {"shadow/licenses/FreeRDP-Apache-2.0.txt", "/usr/share/doc/libfreerdp2-2/copyright"},
      {"shadow/licenses/openssl.txt", "/usr/share/doc/libssl3/copyright"},
      {"shadow/licenses/zlib.txt", "/usr/share/doc/zlib1g/copyright"},
      {"shadow/licenses/cjson.txt", "/usr/share/doc/libcjson1/copyright"},
  };
  for (const auto& [member, from] : licences) {
    Result<Bytes> bytes = durable::ReadFileBounded(from, 1 << 20);
    if (!bytes) return Fail(Error::Wrap("development install: shadow folder: " + member + ": ", bytes.error()));
    if (Status s = write(member, *bytes); !s) return Fail(s.error());
  }
  if (Status s = write("shadow/licenses/msvc-runtime.txt",
                       AsBytes(std::string_view("vcruntime140.dll is an empty object in this package: no runtime is "
                                                "redistributed.\n")));
      !s) {
    return Fail(s.error());
  }
  return written;
}

}  // namespace kiv::host::devinstall

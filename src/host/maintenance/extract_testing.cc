#include "host/maintenance/extract_testing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "host/maintenance/stagemodel.h"

namespace kiv::host::maintenance::testing {

namespace fs = std::filesystem;

namespace {

// Table names wixl creates, empty, in every package.
constexpr const char* kToolchainTables[] = {"ServiceControl", "Signature",     "Error",      "RemoveFile",
                                            "AppSearch",      "LaunchCondition", "ServiceInstall", "CustomAction",
                                            "Upgrade",        "Binary",        "Icon",       "RegLocator",
                                            "Registry",       "Shortcut"};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Status Run(const std::string& command) {
  const std::string line = command + " >/dev/null 2>&1";
  int rc = std::system(line.c_str());
  if (rc != 0) return Fail(Error::New("command failed (" + std::to_string(rc) + "): " + command));
  return Ok();
}

std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The folder tree of the staged names, each folder with its files and subfolders.
struct Folder {
  std::map<std::string, Folder> children;
  std::vector<std::pair<std::string, int>> files;  // leaf name, index
};

void Emit(std::ostringstream& out, const Folder& folder, int& next_dir) {
  for (const auto& file : folder.files) {
    const int i = file.second;
    char guid[64];
    std::snprintf(guid, sizeof guid, "{0A1B2C3D-4E5F-6A7B-8C9D-%012d}", i);
    out << "<Component Id=\"C" << i << "\" Guid=\"" << guid << "\" Win64=\"yes\"><File Id=\"F" << i
        << "\" Name=\"" << Xml(file.first) << "\" Source=\"src/" << i << "\" KeyPath=\"yes\"/></Component>\n";
  }
  for (const auto& child : folder.children) {
    const std::string key = "D" + std::to_string(next_dir++);
    out << "<Directory Id=\"" << key << "\" Name=\"" << Xml(child.first) << "\">\n";
    Emit(out, child.second, next_dir);
    out << "</Directory>\n";
  }
}

}  // namespace

SignedIdentity StageIdentity(const StagePackageRecipe& recipe) {
  SignedIdentity id;
  id.PackageID = recipe.package_id;
  id.Release.package_id = recipe.package_id;
  for (const auto& file : recipe.files) {
    id.Files.push_back({file.first, static_cast<int64_t>(file.second.size()), std::string(64, 'a')});
  }
  return id;
}

Result<SignedIdentity> ParseStageIdentity(ByteView bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.starts_with("identity:")) return Fail(Error::New("no identity"));
  SignedIdentity id;
  id.Release.package_id = text.substr(9);
  id.PackageID = id.Release.package_id;
  return id;
}

Result<std::string> BuildStagePackage(const std::string& dir, const StagePackageRecipe& recipe,
                                      const std::string& name) {
  const std::string work = dir + "/" + name + ".build";
  fs::create_directories(work + "/src");
  Folder top;
  int i = 0;
  for (const auto& file : recipe.files) {
    ++i;
    std::ofstream(work + "/src/" + std::to_string(i), std::ios::binary) << file.second;
    Folder* at = &top;
    std::string rest = file.first;
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
      at = &at->children[rest.substr(0, slash)];
    }
    at->files.emplace_back(rest, i);
  }
  std::ostringstream wxs;
  wxs << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
         "<Product Id=\"{11111111-2222-3333-4444-555555555555}\" Name=\"KIV Host Stage\" Language=\"1033\" "
         "Version=\"1.2.3\" Manufacturer=\"KIV\" UpgradeCode=\""
      << kHostUpgradeCode
      << "\">\n"
         "<Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>\n"
         "<Media Id=\"1\" Cabinet=\"payload.cab\" EmbedCab=\"yes\"/>\n"
         "<Property Id=\"KIV_HOST_STAGE\" Value=\"2\"/>\n"
         "<Property Id=\"KIV_UPDATE_IDENTITY\" Value=\"identity:"
      << Xml(recipe.package_id)
      << "\"/>\n"
         "<Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFiles64Folder\">"
         "<Directory Id=\"KIV\" Name=\"KIV\"><Directory Id=\"HOST\" Name=\"Host\">"
         "<Directory Id=\"MAINTENANCE\" Name=\"maintenance\"><Directory Id=\"SCRATCH\" Name=\"scratch\">"
         "<Directory Id=\"TRANSACTION\" Name=\""
      << Xml(recipe.package_id) << "\"><Directory Id=\"PAYLOAD\" Name=\"payload\">\n";
  int next_dir = 1;
  Emit(wxs, top, next_dir);
  wxs << "</Directory></Directory></Directory></Directory></Directory></Directory></Directory></Directory>\n"
         "<Feature Id=\"Staged\" Level=\"1\">";
  for (int k = 1; k <= i; ++k) wxs << "<ComponentRef Id=\"C" << k << "\"/>";
  wxs << "</Feature>\n</Product>\n</Wix>\n";
  std::ofstream(work + "/stage.wxs") << wxs.str();
  const std::string msi = dir + "/" + name;
  fs::remove(msi);
  if (Status s = Run("cd " + Quote(work) + " && wixl -a x64 -o " + Quote(msi) + " stage.wxs"); !s) return Fail(s.error());
  std::string drop = "msibuild " + Quote(msi);
  for (const char* table : kToolchainTables) drop += " -q " + Quote(std::string("DROP TABLE `") + table + "`");
  // The one action wixl adds outside the stage's plain sequence.
  drop += " -q " + Quote("DELETE FROM `AdminExecuteSequence` WHERE `Action` = 'InstallAdminPackage'");
  if (Status s = Run(drop); !s) return Fail(s.error());
  if (recipe.cabinet) {
    const std::string cab_dir = work + "/cab";
    fs::remove_all(cab_dir);
    std::string command = "gcab -c -n " + Quote(work + "/replacement.cab");
    int n = 0;
    // gcab adds a name only once: a repeated name goes in under a stand-in of its length, patched
    // to the name in the cabinet's file entries afterwards (no checksum covers them).
    std::set<std::string> names;
    std::vector<std::pair<std::string, std::string>> patches;
    for (const auto& entry : *recipe.cabinet) {
      std::string stored = entry.first;
      for (char c = 'a'; names.contains(stored) && c <= 'z'; ++c) stored = std::string(1, c) + entry.first.substr(1);
      if (stored != entry.first) patches.emplace_back(stored, entry.first);
      names.insert(stored);
      const std::string folder = cab_dir + "/" + std::to_string(n++);
      fs::create_directories(folder);
      std::ofstream(folder + "/" + stored, std::ios::binary) << entry.second;
      command += " " + Quote(folder + "/" + stored);
    }
    if (Status s = Run(command); !s) return Fail(s.error());
    if (!patches.empty()) {
      std::fstream cab(work + "/replacement.cab", std::ios::in | std::ios::out | std::ios::binary);
      std::ostringstream bytes;
      bytes << cab.rdbuf();
      std::string data = bytes.str();
      for (const auto& patch : patches) {
        size_t at = data.find(patch.first + std::string(1, '\0'));
        if (at == std::string::npos) return Fail(Error::New("no cabinet entry " + patch.first));
        data.replace(at, patch.first.size(), patch.second);
      }
      cab.seekp(0);
      cab.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    if (Status s = Run("msibuild " + Quote(msi) + " -a payload.cab " + Quote(work + "/replacement.cab")); !s) {
      return Fail(s.error());
    }
  }
  for (const std::string& query : recipe.queries) {
    if (Status s = Run("msibuild " + Quote(msi) + " -q " + Quote(query)); !s) return Fail(s.error());
  }
  return msi;
}

std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(it->path(), root).generic_string()] = bytes.str();
  }
  return out;
}

Result<std::map<std::string, std::string>> MsiextractPayload(const std::string& msi, const std::string& out,
                                                              const std::string& package_id) {
  fs::remove_all(out);
  fs::create_directories(out);
  if (Status s = Run("msiextract -C " + Quote(out) + " " + Quote(msi)); !s) return Fail(s.error());
  return FilesBelow(out + "/KIV/Host/maintenance/scratch/" + package_id + "/payload");
}

}  // namespace kiv::host::maintenance::testing

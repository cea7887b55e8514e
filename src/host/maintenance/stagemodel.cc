#include "host/maintenance/stagemodel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "host/custody/custody.h"
#include "host/machineservice/refusal.h"
#include "platform/msi/msi.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

namespace {

constexpr int kDirectoryDepthLimit = 16;
constexpr int64_t kSequenceLimit = 6600;

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

std::vector<std::string> SplitColumns(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    out.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

const Rows& TableRows(const StageModel& model, const std::string& table) {
  static const Rows kNone;
  auto it = model.find(table);
  return it == model.end() ? kNone : it->second;
}

bool IsGUID(std::string_view text) {
  static constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'X') {
      if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    } else if (text[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// The whole text as a decimal number within [low, high].
std::optional<int64_t> Decimal(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

bool PlainName(std::string_view name, std::string_view forbidden) {
  return custody::ValidPackagePath(name) && name.find_first_of(forbidden) == std::string_view::npos;
}

struct ExpectedDirectory {
  std::string_view key, parent, default_dir;
};

struct DirectoryRow {
  std::string parent, default_dir;
};

class Directories {
 public:
  Directories(std::unordered_map<std::string, DirectoryRow> rows, std::set<std::string, std::less<>> tree)
      : rows_(std::move(rows)), tree_(std::move(tree)) {}

  // The path below "PAYLOAD" the key names; none for a key outside it.
  std::optional<std::string> Resolve(const std::string& key, int depth = 0) const {
    if (key == "PAYLOAD") return std::string();
    if (depth > kDirectoryDepthLimit || tree_.contains(key)) return std::nullopt;
    auto it = rows_.find(key);
    if (it == rows_.end()) return std::nullopt;
    const std::string& dir = it->second.default_dir;
    if (!PlainName(dir, "/|[]")) return std::nullopt;
    std::optional<std::string> parent = Resolve(it->second.parent, depth + 1);
    if (!parent) return std::nullopt;
    return parent->empty() ? dir : *parent + "/" + dir;
  }

 private:
  std::unordered_map<std::string, DirectoryRow> rows_;
  std::set<std::string, std::less<>> tree_;
};

struct ComponentRow {
  std::string directory, key_path;
};

auto Refused() { return Fail(ErrAuthorityRefused()); }

Status CheckShape(const StageModel& model) {
  for (const auto& table : model) {
    auto schema = stageTableColumns().find(table.first);
    if (schema == stageTableColumns().end() || table.second.size() > kStageRowLimit) return Refused();
    const size_t columns = SplitColumns(schema->second).size();
    for (const Row& row : table.second) {
      if (row.size() != columns) return Refused();
    }
  }
  return Ok();
}

Result<std::string> CheckProperties(const StageModel& model, const SignedIdentity& expected,
                                    const IdentityParser& parse) {
  static const std::set<std::string, std::less<>> kAllowed = {
      "ProductCode", "ProductLanguage",    "ProductVersion", "ProductName",    "Manufacturer",
      "UpgradeCode", "ALLUSERS",           "ARPSYSTEMCOMPONENT", "KIV_HOST_STAGE", "KIV_UPDATE_IDENTITY"};
  std::map<std::string, std::string, std::less<>> values;
  for (const Row& row : TableRows(model, "Property")) {
    if (!kAllowed.contains(row[0]) || !values.emplace(row[0], row[1]).second) return Refused();
  }
  auto value = [&values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  if (value("KIV_HOST_STAGE") != "2" || value("ALLUSERS") != "1" || value("UpgradeCode") != kHostUpgradeCode) {
    return Refused();
  }
  std::optional<std::string> product = value("ProductCode");
  if (!product || !IsGUID(*product)) return Refused();
  std::optional<std::string> identity = value("KIV_UPDATE_IDENTITY");
  if (!identity || !parse) return Refused();
  Result<SignedIdentity> parsed = parse(AsBytes(*identity));
  if (!parsed || parsed->Release.package_id != expected.PackageID) return Refused();
  return *product;
}

Result<Directories> CheckDirectories(const StageModel& model, const SignedIdentity& expected) {
  const ExpectedDirectory tree[] = {
      {"TARGETDIR", "", "SourceDir"},   {"ProgramFiles64Folder", "TARGETDIR", "."},
      {"KIV", "ProgramFiles64Folder", "KIV"}, {"HOST", "KIV", "Host"},
      {"MAINTENANCE", "HOST", "maintenance"}, {"SCRATCH", "MAINTENANCE", "scratch"},
      {"TRANSACTION", "SCRATCH", expected.PackageID}, {"PAYLOAD", "TRANSACTION", "payload"},
  };
  std::unordered_map<std::string, DirectoryRow> rows;
  for (const Row& row : TableRows(model, "Directory")) {
    if (!rows.emplace(row[0], DirectoryRow{row[1], row[2]}).second) return Refused();
  }
  std::set<std::string, std::less<>> fixed;
  for (const ExpectedDirectory& want : tree) {
    auto it = rows.find(std::string(want.key));
    if (it == rows.end() || it->second.parent != want.parent || it->second.default_dir != want.default_dir) {
      return Refused();
    }
    if (want.key != "PAYLOAD") fixed.emplace(want.key);
  }
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(row.first);
  Directories dirs(std::move(rows), std::move(fixed));
  for (const std::string& key : keys) {
    bool in_tree = false;
    for (const ExpectedDirectory& want : tree) in_tree = in_tree || want.key == key;
    if (!in_tree && !dirs.Resolve(key)) return Refused();
  }
  return dirs;
}

Result<std::unordered_map<std::string, ComponentRow>> CheckComponents(const StageModel& model,
                                                                      const Directories& dirs) {
  std::unordered_map<std::string, ComponentRow> components;
  // Component, ComponentId, Directory_, Attributes, Condition, KeyPath
  for (const Row& row : TableRows(model, "Component")) {
    if (!IsGUID(row[1]) || row[3] != "256" || !row[4].empty() || !dirs.Resolve(row[2]) ||
        !components.emplace(row[0], ComponentRow{row[2], row[5]}).second) {
      return Refused();
    }
  }
  return components;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Result<std::vector<StageFile>> CheckFiles(const StageModel& model, const SignedIdentity& expected,
                                          const Directories& dirs,
                                          const std::unordered_map<std::string, ComponentRow>& components) {
  std::unordered_map<std::string, int64_t> inventory;
  for (const custody::InventoryEntry& entry : expected.Files) inventory.emplace(entry.name, entry.size);
  std::unordered_set<std::string> keys, lowered;
  std::vector<StageFile> files;
  int64_t total = 0;
  // File, Component_, FileName, FileSize, Version, Language, Attributes, Sequence
  for (const Row& row : TableRows(model, "File")) {
    auto component = components.find(row[1]);
    if (component == components.end() || component->second.key_path != row[0] || !keys.insert(row[0]).second) {
      return Refused();
    }
    std::optional<std::string> dir = dirs.Resolve(component->second.directory);
    if (!dir) return Refused();
    const std::string& file_name = row[2];
    const size_t bar = file_name.find('|');
    if (bar != std::string::npos && file_name.find('|', bar + 1) != std::string::npos) return Refused();
    const std::string long_name = bar == std::string::npos ? file_name : file_name.substr(bar + 1);
    if (!PlainName(long_name, "/[]")) return Refused();
    const std::string staged = dir->empty() ? long_name : *dir + "/" + long_name;
    auto listed = inventory.find(staged);
    if (listed == inventory.end()) return Refused();
    std::optional<int64_t> size = Decimal(row[3], 1, INT64_MAX);
    if (!size || *size != listed->second || *size > kStagePayloadLimit - total) return Refused();
    total += *size;
    std::optional<int64_t> attributes = Decimal(row[6], INT32_MIN, INT32_MAX);
    if (!attributes || (static_cast<uint32_t>(*attributes) & ~uint32_t{512}) != 0) return Refused();
    std::optional<int64_t> sequence = Decimal(row[7], INT32_MIN, INT32_MAX);
    if (!sequence || *sequence == 0 || !lowered.insert(Lower(staged)).second) return Refused();
    files.push_back(StageFile{row[0], staged, *size});
  }
  if (files.size() != expected.Files.size()) return Refused();
  return files;
}

Status CheckFolders(const StageModel& model, const Directories& dirs,
                    const std::unordered_map<std::string, ComponentRow>& components,
                    const std::vector<StageFile>& files) {
  for (const Row& row : TableRows(model, "CreateFolder")) {
    auto component = components.find(row[1]);
    if (component == components.end() || component->second.directory != row[0] ||
        !component->second.key_path.empty() || !dirs.Resolve(row[0])) {
      return Refused();
    }
  }
  static constexpr std::string_view kLocks[] = {
      "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x001200a9;;;BU)",
      "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x001200a9;;;BU)",
  };
  // MsiLockPermissionsEx, LockObject, Table, SDDLText, Condition
  for (const Row& row : TableRows(model, "MsiLockPermissionsEx")) {
    if (!row[4].empty() || std::ranges::find(kLocks, std::string_view(row[3])) == std::end(kLocks)) return Refused();
    const bool file = row[2] == "File" && std::ranges::any_of(files, [&row](const StageFile& f) {
                        return f.ID == row[1];
                      });
    const bool folder = row[2] == "CreateFolder" && dirs.Resolve(row[1]);
    if (!file && !folder) return Refused();
  }
  return Ok();
}

Status CheckSequences(const StageModel& model) {
  static const std::set<std::string, std::less<>> kActions = {
      "ValidateProductID", "CostInitialize",    "FileCost",        "CostFinalize",  "InstallValidate",
      "InstallInitialize", "ProcessComponents", "UnpublishFeatures", "RemoveFiles", "RemoveFolders",
      "CreateFolders",     "InstallFiles",      "RegisterUser",    "RegisterProduct", "PublishFeatures",
      "PublishProduct",    "InstallFinalize",   "ExecuteAction"};
  for (const char* table : {"InstallExecuteSequence", "InstallUISequence", "AdminExecuteSequence",
                            "AdminUISequence", "AdvtExecuteSequence"}) {
    std::set<std::string, std::less<>> seen;
    for (const Row& row : TableRows(model, table)) {
      if (!kActions.contains(row[0]) || !seen.insert(row[0]).second || !row[1].empty() ||
          !Decimal(row[2], 1, kSequenceLimit)) {
        return Refused();
      }
    }
  }
  const Rows& execute = TableRows(model, "InstallExecuteSequence");
  if (std::ranges::none_of(execute, [](const Row& row) { return row[0] == "InstallFiles"; })) return Refused();
  return Ok();
}

Result<std::string> CheckMedia(const StageModel& model) {
  const Rows& media = TableRows(model, "Media");
  if (media.size() != 1) return Refused();
  // DiskId, LastSequence, DiskPrompt, Cabinet, VolumeLabel, Source
  const std::string& cabinet = media[0][3];
  if (!cabinet.starts_with('#') || cabinet.find_first_of("/'[]\\") != std::string::npos ||
      !custody::ValidPackagePath(std::string_view(cabinet).substr(1)) || !media[0][5].empty()) {
    return Refused();
  }
  return cabinet.substr(1);
}

Status CheckFeatures(const StageModel& model, const std::unordered_map<std::string, ComponentRow>& components) {
  // Feature, Feature_Parent, Title, Description, Display, Level, Directory_, Attributes
  for (const Row& row : TableRows(model, "Feature")) {
    if (row[0] != "Staged" || !row[1].empty() || row[5] != "1" || !row[6].empty() || row[7] != "0") return Refused();
  }
  for (const Row& row : TableRows(model, "FeatureComponents")) {
    if (row[0] != "Staged" || !components.contains(row[1])) return Refused();
  }
  return Ok();
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& stageTableColumns() {
  static const std::map<std::string, std::string, std::less<>> kColumns = {
      {"Property", "Property,Value"},
      {"Directory", "Directory,Directory_Parent,DefaultDir"},
      {"Component", "Component,ComponentId,Directory_,Attributes,Condition,KeyPath"},
      {"File", "File,Component_,FileName,FileSize,Version,Language,Attributes,Sequence"},
      {"Feature", "Feature,Feature_Parent,Title,Description,Display,Level,Directory_,Attributes"},
      {"FeatureComponents", "Feature_,Component_"},
      {"Media", "DiskId,LastSequence,DiskPrompt,Cabinet,VolumeLabel,Source"},
      {"CreateFolder", "Directory_,Component_"},
      {"MsiLockPermissionsEx", "MsiLockPermissionsEx,LockObject,Table,SDDLText,Condition"},
      {"MsiFileHash", "File_,Options,HashPart1,HashPart2,HashPart3,HashPart4"},
      {"MsiDigitalSignature", "Table,SignObject,DigitalCertificate_,Hash"},
      {"MsiDigitalCertificate", "DigitalCertificate,CertData"},
      {"_Validation", "Table,Column,Nullable,MinValue,MaxValue,KeyTable,KeyColumn,Category,Set,Description"},
      {"InstallExecuteSequence", "Action,Condition,Sequence"},
      {"InstallUISequence", "Action,Condition,Sequence"},
      {"AdminExecuteSequence", "Action,Condition,Sequence"},
      {"AdminUISequence", "Action,Condition,Sequence"},
      {"AdvtExecuteSequence", "Action,Condition,Sequence"},
  };
  return kColumns;
}

Result<StageLayout> ValidateStageModel(const StageModel& model, const SignedIdentity& expected,
                                       const IdentityParser& parse) {
  if (Status s = CheckShape(model); !s) return Fail(s.error());
  Result<std::string> product = CheckProperties(model, expected, parse);
  if (!product) return Fail(product.error());
  Result<Directories> dirs = CheckDirectories(model, expected);
  if (!dirs) return Fail(dirs.error());
  Result<std::unordered_map<std::string, ComponentRow>> components = CheckComponents(model, *dirs);
  if (!components) return Fail(components.error());
  Result<std::vector<StageFile>> files = CheckFiles(model, expected, *dirs, *components);
  if (!files) return Fail(files.error());
  if (Status s = CheckFolders(model, *dirs, *components, *files); !s) return Fail(s.error());
  if (Status s = CheckSequences(model); !s) return Fail(s.error());
  Result<std::string> cabinet = CheckMedia(model);
  if (!cabinet) return Fail(cabinet.error());
  if (Status s = CheckFeatures(model, *components); !s) return Fail(s.error());
  return StageLayout{std::move(*product), std::move(*files), {std::move(*cabinet)}};
}

Result<StageLayout> ReadStageLayout(const std::function<Status()>& verify_publisher, const std::string& msi_path,
                                    const SignedIdentity& expected, const IdentityParser& parse) {
  if (!verify_publisher) return Fail(ErrAuthorityRefused());
  if (Status s = verify_publisher(); !s) return Fail(ErrAuthorityRefused());
  Result<platform::MsiDatabase> db = platform::MsiDatabase::Open(msi_path);
  if (!db) return Fail(ErrAuthorityRefused());
  Result<std::vector<std::vector<std::string>>> tables = db->Rows("SELECT `Name` FROM `_Tables`", 1);
  if (!tables) return Fail(ErrAuthorityRefused());
  StageModel model;
  for (const std::vector<std::string>& table : *tables) {
    auto schema = stageTableColumns().find(table[0]);
    if (schema == stageTableColumns().end()) return Fail(ErrAuthorityRefused());
    const std::vector<std::string> columns = SplitColumns(schema->second);
    std::string query = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) query += (i ? ",`" : "`") + columns[i] + "`";
    query += " FROM `" + table[0] + "`";
    Result<std::vector<std::vector<std::string>>> rows = db->Rows(query, columns.size());
    if (!rows) return Fail(ErrAuthorityRefused());
    model[table[0]] = std::move(*rows);
  }
  return ValidateStageModel(model, expected, parse);
}

}  // namespace kiv::host::maintenance

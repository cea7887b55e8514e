#include "contract/boundary/state.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding/casefold.h"
#include "base/json/json.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/rules.h"
#include "contract/boundary/security.h"

namespace kiv::contract::boundary {
namespace {

constexpr std::string_view kPolicyPath = "schemas/tooling/numeric-policy.json";
constexpr std::string_view kRegistryPath = "schemas/tooling/schema-registry.json";

json::Limits SetLimits() {
  return json::Limits(std::size_t{64} << 20, 512,
                      {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

// Member lookup without regard to ASCII letter case.
const json::Value* FindFold(const json::Value& obj, std::string_view name) {
  const json::Object* o = obj.if_object();
  if (!o) return nullptr;
  for (const json::Member& m : *o) {
    if (encoding::EqualAsciiFold(m.name, name)) return &m.value;
  }
  return nullptr;
}

// The registry's resources: each id with its asset's bytes, in registry order. Errors: a missing
// registry or asset, "duplicate security schema", or the registry's decode failure.
using ListedSchemas = std::vector<std::pair<std::string, std::string_view>>;

kiv::Result<ListedSchemas> ListSecuritySchemas(const contractset::FileSource& files) {
  std::optional<std::string_view> raw = files(kRegistryPath);
  if (!raw) return Fail(Error::New(fmt::format("security schemas: {} missing", kRegistryPath)));
  kiv::Result<json::Value> reg = json::DecodeStrict(*raw, SetLimits());
  if (!reg) return Fail(reg.error());
  ListedSchemas out;
  const json::Value* resources = FindFold(*reg, "resources");
  if (!resources || !resources->if_array()) return out;
  std::set<std::string, std::less<>> ids;
  for (const json::Value& r : *resources->if_array()) {
    const json::Value* id = FindFold(r, "id");
    const json::Value* path = FindFold(r, "path");
    std::string id_text = id && id->if_string() ? *id->if_string() : std::string();
    std::string rest = path && path->if_string() ? *path->if_string() : std::string();
    constexpr std::string_view kPrefix = "clients/contract/";
    if (rest.size() > 16 && rest.rfind(kPrefix, 0) == 0) rest.erase(0, kPrefix.size());
    const std::string asset = contractset::CleanPath("schemas/" + rest);
    std::optional<std::string_view> bytes = files(asset);
    if (!bytes) return Fail(Error::New(fmt::format("security schemas: {} missing", asset)));
    if (!ids.insert(id_text).second) return Fail(Error::New("duplicate security schema"));
    out.emplace_back(std::move(id_text), *bytes);
  }
  return out;
}

kiv::Result<SecuritySchemas> DecodeSecuritySchemas(const ListedSchemas& listed) {
  SecuritySchemas out;
  for (const auto& [id, bytes] : listed) {
    kiv::Result<json::Value> doc = json::DecodeStrict(bytes, SetLimits());
    if (!doc) return Fail(doc.error());
    out.emplace(id, std::move(*doc));
  }
  return out;
}

struct ProcessTables {
  std::once_flag once;
  Status outcome;
  NumericPolicy policy;
  // The security schemas are listed (registry, assets, ids) at start and decoded on first use:
  // most programs check few documents, or none, against them.
  contractset::FileSource files;  // holds the bytes the listed schemas view
  ListedSchemas listed;
  std::once_flag schemas_once;
  SecuritySchemas schemas;
  // Set once the tables are in place (policy, listed schemas) and once the schemas are decoded:
  // walks prepared over them may be kept from then on.
  std::atomic<bool> installed{false};
  std::atomic<bool> schemas_decoded{false};
  NumberWalkPool number_walks;
  ShapeWalkPool shape_walks;
};

// Never destroyed: the tables serve threads still checking while the program ends, and a
// program's exit does not spend its time freeing them.
ProcessTables& Tables() {
  static ProcessTables* t = new ProcessTables;
  return *t;
}

// The process's schemas, decoded by the first call after the tables are installed. A schema that
// does not decode leaves the set empty, so that every security check refuses its document (the
// build's own check of the set keeps such a set out of a program).
const SecuritySchemas& DecodedSchemas() {
  ProcessTables& t = Tables();
  if (!t.installed.load(std::memory_order_acquire)) return t.schemas;
  std::call_once(t.schemas_once, [&] {
    kiv::Result<SecuritySchemas> decoded = DecodeSecuritySchemas(t.listed);
    if (!decoded) return;
    t.schemas = std::move(*decoded);
    t.schemas_decoded.store(true, std::memory_order_release);
  });
  return t.schemas;
}

}  // namespace

kiv::Result<SecuritySchemas> LoadSecuritySchemas(const contractset::FileSource& files) {
  kiv::Result<ListedSchemas> listed = ListSecuritySchemas(files);
  if (!listed) return Fail(listed.error());
  return DecodeSecuritySchemas(*listed);
}

Status InitializeBoundary(const contractset::FileSource& files, const PolicyTable* policy_table) {
  ProcessTables& t = Tables();
  std::call_once(t.once, [&] {
    (void)IsKnownInboundOperation("");  // builds the rule tables now, before any check runs
    std::optional<std::string_view> policy = files(kPolicyPath);
    if (!policy) {
      t.outcome = Fail(Error::New(fmt::format("numeric policy: {} missing", kPolicyPath)));
      return;
    }
    kiv::Result<NumericPolicy> decoded =
        policy_table ? kiv::Result<NumericPolicy>(NumericPolicy::FromTable(*policy_table)) : NumericPolicy::Decode(*policy);
    if (!decoded) {
      t.outcome = Fail(decoded.error());
      return;
    }
    kiv::Result<ListedSchemas> listed = ListSecuritySchemas(files);
    if (!listed) {
      t.outcome = Fail(listed.error());
      return;
    }
    t.policy = std::move(*decoded);
    t.files = files;
    t.listed = std::move(*listed);
    t.installed.store(true, std::memory_order_release);
  });
  return t.outcome;
}

const NumericPolicy& ProcessNumericPolicy() { return Tables().policy; }
const SecuritySchemas& ProcessSecuritySchemas() { return DecodedSchemas(); }

NumberWalkPool* ProcessNumberWalks() {
  ProcessTables& t = Tables();
  return t.installed.load(std::memory_order_acquire) ? &t.number_walks : nullptr;
}

ShapeWalkPool* ProcessShapeWalks() {
  ProcessTables& t = Tables();
  (void)DecodedSchemas();
  return t.schemas_decoded.load(std::memory_order_acquire) ? &t.shape_walks : nullptr;
}

}  // namespace kiv::contract::boundary

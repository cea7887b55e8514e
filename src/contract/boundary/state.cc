#include "contract/boundary/state.h"

#include <atomic>
#include <mutex>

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

struct ProcessTables {
  std::once_flag once;
  Status outcome;
  NumericPolicy policy;
  SecuritySchemas schemas;
  // Set once both tables are in place: walks prepared over them may be kept from then on.
  std::atomic<bool> installed{false};
  NumberWalkPool number_walks;
  ShapeWalkPool shape_walks;
};

// Never destroyed: the tables serve threads still checking while the program ends, and a
// program's exit does not spend its time freeing them.
ProcessTables& Tables() {
  static ProcessTables* t = new ProcessTables;
  return *t;
}

}  // namespace

kiv::Result<SecuritySchemas> LoadSecuritySchemas(const contractset::FileSource& files) {
  std::optional<std::string_view> raw = files(kRegistryPath);
  if (!raw) return Fail(Error::New(fmt::format("security schemas: {} missing", kRegistryPath)));
  kiv::Result<json::Value> reg = json::DecodeStrict(*raw, SetLimits());
  if (!reg) return Fail(reg.error());
  SecuritySchemas out;
  const json::Value* resources = FindFold(*reg, "resources");
  if (!resources || !resources->if_array()) return out;
  for (const json::Value& r : *resources->if_array()) {
    const json::Value* id = FindFold(r, "id");
    const json::Value* path = FindFold(r, "path");
    const std::string id_text = id && id->if_string() ? *id->if_string() : std::string();
    std::string rest = path && path->if_string() ? *path->if_string() : std::string();
    constexpr std::string_view kPrefix = "clients/contract/";
    if (rest.size() > 16 && rest.rfind(kPrefix, 0) == 0) rest.erase(0, kPrefix.size());
    const std::string asset = contractset::CleanPath("schemas/" + rest);
    std::optional<std::string_view> bytes = files(asset);
    if (!bytes) return Fail(Error::New(fmt::format("security schemas: {} missing", asset)));
    kiv::Result<json::Value> doc = json::DecodeStrict(*bytes, SetLimits());
    if (!doc) return Fail(doc.error());
    if (out.count(id_text)) return Fail(Error::New("duplicate security schema"));
    out.emplace(id_text, std::move(*doc));
  }
  return out;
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
    kiv::Result<SecuritySchemas> schemas = LoadSecuritySchemas(files);
    if (!schemas) {
      t.outcome = Fail(schemas.error());
      return;
    }
    t.policy = std::move(*decoded);
    t.schemas = std::move(*schemas);
    t.installed.store(true, std::memory_order_release);
  });
  return t.outcome;
}

const NumericPolicy& ProcessNumericPolicy() { return Tables().policy; }
const SecuritySchemas& ProcessSecuritySchemas() { return Tables().schemas; }

NumberWalkPool* ProcessNumberWalks() {
  ProcessTables& t = Tables();
  return t.installed.load(std::memory_order_acquire) ? &t.number_walks : nullptr;
}

ShapeWalkPool* ProcessShapeWalks() {
  ProcessTables& t = Tables();
  return t.installed.load(std::memory_order_acquire) ? &t.shape_walks : nullptr;
}

}  // namespace kiv::contract::boundary

#include "contract/validation/registry.h"

#include "base/json/pointer.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "contract/validation/uri.h"

namespace kiv::contract::validation {

const Error& ErrNotOfflineOnly() {
  static const Error e = Error::New("schema registry is not offline-only");
  return e;
}

const Error& ErrTrailingJSONValue() {
  static const Error e = Error::New("trailing json value");
  return e;
}

namespace {

// Contract documents are part of the program; the limits only guard the decoder itself.
json::Limits DocumentLimits() {
  return json::Limits(std::size_t{64} << 20, 512,
                      {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

const std::string* StringMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  return v ? v->if_string() : nullptr;
}

// The id without its fragment, written back; empty when it is not a URI with a scheme.
std::string BaseUri(std::string_view id) {
  std::optional<UriRef> uri = ParseUriRef(id);
  if (!uri || !uri->scheme) return {};
  return uri->WithoutFragment();
}

}  // namespace

kiv::Result<std::unique_ptr<Registry>> Registry::Load(const contractset::FileSource& files) {
  std::optional<std::string_view> raw = files(kRegistryPath);
  if (!raw) return Fail(Error::New(fmt::format("schema registry missing: {}", kRegistryPath)));
  kiv::Result<json::Value> file = json::DecodeStrict(*raw, DocumentLimits());
  if (!file) return Fail(file.error());
  const json::Value* offline = file->Find("offlineOnly");
  if (!offline || !offline->if_bool() || !*offline->if_bool()) return Fail(ErrNotOfflineOnly());

  std::unique_ptr<Registry> reg(new Registry());
  const json::Value* resources = file->Find("resources");
  if (resources && !resources->is_array()) {
    return Fail(Error::New("schema registry: resources must be an array"));
  }
  if (resources) {
    for (const json::Value& r : *resources->if_array()) {
      const std::string* id = StringMember(r, "id");
      const std::string* path = StringMember(r, "path");
      if (!id || !path) return Fail(Error::New("schema registry: resource needs an id and a path"));
      std::string rest = *path;
      constexpr std::string_view kPrefix = "clients/contract/";
      if (rest.rfind(kPrefix, 0) == 0) rest.erase(0, kPrefix.size());
      const std::string asset = contractset::CleanPath("schemas/" + rest);
      std::optional<std::string_view> bytes = files(asset);
      if (!bytes) return Fail(Error::New(std::string(kAssetMissing) + *path));
      kiv::Result<json::Value> doc = json::DecodeStrict(*bytes, DocumentLimits());
      if (!doc) return Fail(Error::New(std::string(kAssetInvalid) + *path));
      if (!reg->compiler_.AddResource(*id, std::move(*doc))) {
        return Fail(Error::New(std::string(kRegistryDuplicate) + *id));
      }
      reg->known_.insert(*id);
      reg->resources_.emplace_back(*id, *path);
    }
  }
  if (const json::Value* trusted = file->Find("trustedEntries"); trusted && trusted->if_array()) {
    for (const json::Value& t : *trusted->if_array()) {
      if (const std::string* uri = StringMember(t, "uri")) {
        reg->known_.insert(*uri);
        reg->trusted_entries_.push_back(*uri);
      }
    }
  }
  return reg;
}

bool Registry::IsKnown(std::string_view id) const {
  const std::string base = BaseUri(id);
  return !base.empty() && known_.count(base) > 0;
}

kiv::Result<std::shared_ptr<const CompiledSchema>> Registry::Compile(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = compiled_.find(id); it != compiled_.end()) return it->second;
  kiv::Result<std::shared_ptr<const CompiledSchema>> schema = compiler_.Compile(id);
  if (!schema) return schema;
  compiled_.emplace(std::string(id), *schema);
  return schema;
}

Result Registry::Validate(std::string_view id, const json::Value& value) const {
  std::shared_ptr<const CompiledSchema> schema;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = validated_.find(id); it != validated_.end()) schema = it->second;
  }
  if (!schema) {
    if (!IsKnown(id)) return Invalid("UNKNOWN_TRUSTED_ENTRY");
    kiv::Result<std::shared_ptr<const CompiledSchema>> compiled = Compile(id);
    if (!compiled) return Invalid("UNKNOWN_TRUSTED_ENTRY");
    schema = std::move(*compiled);
    std::lock_guard<std::mutex> lock(mu_);
    validated_.emplace(std::string(id), schema);
  }
  ValidationError err;
  if (schema->Validate(value, &err)) return Valid();
  // The outermost error is the summary at the root.
  return Invalid("INVALID_SCHEMA", err.instance_location);
}

size_t Registry::CompiledCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return compiled_.size();
}

json::Value ToJSON(const Result& r) {
  json::Object out{{"valid", json::Value(r.OK)}};
  if (!r.Code.empty()) out.push_back(json::Member{"code", json::Value(r.Code)});
  if (!r.Pointer.empty()) out.push_back(json::Member{"pointer", json::Value(r.Pointer)});
  return json::Value(std::move(out));
}

kiv::Result<const Registry*> RegistryOnce::Get() {
  std::call_once(once_, [this] { built_ = Registry::Load(files_); });
  if (!built_) return Fail(built_.error());
  return built_->get();
}

kiv::Result<json::Value> DecodeJSONValue(std::string_view bytes) {
  kiv::Result<json::Value> v = json::DecodeStrict(
      bytes, json::Limits(std::numeric_limits<std::size_t>::max(), 512,
                          {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!v && Is(v.error(), json::ErrTrailingData())) return Fail(ErrTrailingJSONValue());
  return v;
}

std::string SafePointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    out.push_back('/');
    out += json::EscapePointerToken(t);
  }
  return out;
}

}  // namespace kiv::contract::validation

// Build-time check of the contract set source tree, run before the set is embedded: the registry
// loads as programs load it, every registered resource compiles with the validator (so a keyword
// it does not implement, a pattern RE2 cannot compile or a reference outside the set fails the
// build), the generated numeric policy decodes and the security schema set loads.
//
// Usage: kiv_contract_set_check CONTRACTS_ROOT NUMERIC_POLICY STAMP
#include <cstdio>
#include <fstream>
#include <string>

#include "base/json/json.h"
#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/state.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace {

using kiv::contract::contractset::FileSource;
using kiv::contract::contractset::Folder;

int Refuse(const std::string& what) {
  std::fprintf(stderr, "contract set: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Refuse("usage: kiv_contract_set_check CONTRACTS_ROOT NUMERIC_POLICY STAMP");
  const std::string root = argv[1];
  std::string policy;
  {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return Refuse(std::string("cannot read ") + argv[2]);
    policy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const FileSource tree = Folder(root);
  const FileSource files = [&](std::string_view path) -> std::optional<std::string_view> {
    if (path == "schemas/tooling/numeric-policy.json") return std::string_view(policy);
    return tree(path);
  };

  namespace validation = kiv::contract::validation;
  namespace boundary = kiv::contract::boundary;
  kiv::Result<std::unique_ptr<validation::Registry>> reg = validation::Registry::Load(files);
  if (!reg) return Refuse(reg.error().Text());
  int failures = 0;
  for (const auto& [id, path] : (*reg)->Resources()) {
    auto compiled = (*reg)->Compile(id);
    if (!compiled) {
      Refuse(path + ": " + compiled.error().Text());
      ++failures;
    }
  }
  if (failures) return 1;
  // The framing document of the v3 codec compiles over the four link contract documents it uses.
  {
    validation::SchemaCompiler compiler;
    for (const char* name : {"account-computers", "session-authorization", "pairing", "access-device-admission"}) {
      const std::string path = std::string("schemas/ruzozar/v1/") + name + ".schema.json";
      std::optional<std::string_view> text = files(path);
      if (!text) return Refuse(path + " missing");
      kiv::Result<kiv::json::Value> doc = validation::DecodeJSONValue(*text);
      if (!doc) return Refuse(path + ": " + doc.error().Text());
      const kiv::json::Value* id = doc->Find("$id");
      if (!id || !id->if_string()) return Refuse(path + ": schema id");
      const std::string id_text = *id->if_string();
      if (auto s = compiler.AddResource(id_text, std::move(*doc)); !s) return Refuse(s.error().Text());
    }
    const std::string framing_path = "framing/ruzozar/v1/signal-framing.schema.json";
    std::optional<std::string_view> text = tree(framing_path);
    if (!text) return Refuse(framing_path + " missing");
    kiv::Result<kiv::json::Value> doc = validation::DecodeJSONValue(*text);
    if (!doc) return Refuse(framing_path + ": " + doc.error().Text());
    const std::string id = kiv::contract::contractset::ContractId("/contracts/client/ruzozar/v1/signal-framing");
    if (auto s = compiler.AddResource(id, std::move(*doc)); !s) return Refuse(s.error().Text());
    if (auto c = compiler.Compile(id); !c) return Refuse(framing_path + ": " + c.error().Text());
  }
  kiv::Result<boundary::NumericPolicy> decoded = boundary::NumericPolicy::Decode(policy);
  if (!decoded) return Refuse("numeric policy: " + decoded.error().Text());
  kiv::Result<boundary::SecuritySchemas> schemas = boundary::LoadSecuritySchemas(files);
  if (!schemas) return Refuse("security schemas: " + schemas.error().Text());

  std::ofstream stamp(argv[3], std::ios::trunc);
  stamp << (*reg)->Resources().size() << " resources, " << decoded->Rows().size() << " policy rows\n";
  return stamp ? 0 : Refuse(std::string("cannot write ") + argv[3]);
}

#include "contract/boundary/document_check.h"

#include "contract/boundary/raw_check.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::contract::boundary {

DocumentCheck CheckLinkDocument(std::string_view document, std::string_view entry, std::string_view operation) {
  const std::string id = contractset::ContractId(entry);
  RawOutcome raw = CheckRawValue(document, id, operation);
  if (!raw.result.OK) return DocumentCheck{DocumentCheckStage::kRaw, raw.result.Code};
  auto registry = validation::DefaultRegistry();
  if (!registry || !(*registry)->Validate(id, raw.value).OK) return DocumentCheck{DocumentCheckStage::kSchema, {}};
  return DocumentCheck{};
}

}  // namespace kiv::contract::boundary

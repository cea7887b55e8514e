// Hostile documents through the whole inbound pipeline over the embedded contract set, under a
// few operations whose entries are defined: no input may crash or hang a stage, and the walkers
// the process keeps between documents give each input the outcome fresh ones give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "contract/boundary/inbound.h"
#include "contract/contract.h"
#include "contract/contractset/files.h"

namespace boundary = kiv::contract::boundary;
namespace validation = kiv::contract::validation;
using kiv::contract::contractset::ContractId;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = static_cast<bool>(kiv::contract::InitializeContracts());
  if (!ready) std::abort();
  struct Target {
    const char* operation;
    const char* entry;
  };
  static const Target kTargets[] = {
      {"ruzozar.factor-validate", "/contracts/client/entries/v1/ruzozar-connect-factor"},
      {"ruzozar.unattended-metadata-validate", "/contracts/client/entries/v1/ruzozar-unattended-host-metadata"},
      {"ruzozar.authorization-validate", "/contracts/client/entries/v1/ruzozar-session-authorization"},
      {"ruzozar.account-computers-validate", "/contracts/client/entries/v1/account-computers"},
  };
  if (size == 0) return 0;
  const Target& t = kTargets[data[0] % (sizeof(kTargets) / sizeof(kTargets[0]))];
  boundary::InboundOptions<int> o;
  o.Operation = t.operation;
  o.SemanticChecks = [](kiv::Bytes&) { return validation::Valid(); };
  o.Decode = [](kiv::Bytes& raw) -> kiv::Result<int> { return static_cast<int>(raw.size()); };
  const kiv::ByteView raw(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const kiv::Result<int> kept = boundary::ValidateInboundBeforeDecode(raw, ContractId(t.entry), o);
  // The process's tables without the walkers kept from earlier inputs: the same outcome.
  boundary::Contracts fresh = boundary::ProcessContracts();
  fresh.number_walks = nullptr;
  fresh.shape_walks = nullptr;
  const kiv::Result<int> once = boundary::ValidateInboundBeforeDecodeWith(fresh, raw, ContractId(t.entry), o);
  if (kept.has_value() != once.has_value()) std::abort();
  if (!kept && kept.error().Text() != once.error().Text()) std::abort();
  return 0;
}

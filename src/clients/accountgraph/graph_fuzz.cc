// Graph documents, repository records and binding indexes as a hostile vault presents them: each
// is read against a fixed scope, and what is accepted must write again to bytes that read back to
// the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/accountgraph/bindings.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"

using namespace kiv;
using namespace kiv::clients::accountgraph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scope(64, 'a');
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Result<GraphV2> graph = Decode(input, scope)) {
    Result<std::string> again = Encode(scope, *graph);
    if (!again) __builtin_trap();
    Result<GraphV2> round = Decode(*again, scope);
    if (!round || !(*round == *graph)) __builtin_trap();
  }
  if (Result<managedRepositoryV2> repo = decodeManagedRepository(input, std::nullopt, scope)) {
    Result<managedRepositoryV2> round = decodeManagedRepository(EncodeRepository(*repo), std::nullopt, scope);
    if (!round || !(*round == *repo)) __builtin_trap();
  }
  if (Result<managedBindingIndexV2> index = decodeManagedBindingIndex(input, scope)) {
    Result<managedBindingIndexV2> round = decodeManagedBindingIndex(EncodeBindingIndex(*index), scope);
    if (!round || !(*round == *index)) __builtin_trap();
  }
  return 0;
}

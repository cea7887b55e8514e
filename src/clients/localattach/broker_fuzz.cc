// The page's first message on arbitrary bytes: an accepted message gives a token that is a valid
// secret, and the same bytes read again give the same token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/localattach/broker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::clients::localattach;
  const kiv::ByteView message(reinterpret_cast<const std::byte*>(data), size);
  const std::size_t limit = size == 0 ? 1 : 1 + data[0] % 4096;
  auto token = ParseAuthentication(message, limit);
  if (!token) return 0;
  if (size > limit || !ValidSecret(*token) || token->size() != 43) std::abort();
  auto again = ParseAuthentication(message, 4096);
  if (!again || *again != *token) std::abort();
  return 0;
}

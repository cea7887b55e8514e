#include "clients/rfbproxy/vncauth.h"

#include <nettle/des.h>

#include <cstring>

#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {
namespace {

std::byte Reversed(std::byte b) {
  auto v = std::to_integer<unsigned>(b);
  unsigned r = 0;
  for (int i = 0; i < 8; i++) r |= ((v >> i) & 1u) << (7 - i);
  return std::byte(r);
}

}  // namespace

Secret VNCAuthKey(ByteView password) {
  Secret key = Secret::Zeroed(DES_KEY_SIZE);
  auto k = key.Mutable();
  for (std::size_t i = 0; i < k.size() && i < password.size(); i++) k[i] = Reversed(password[i]);
  return key;
}

Result<Secret> VNCAuthResponse(ByteView password, ByteView challenge) {
  if (challenge.size() != 2 * DES_BLOCK_SIZE) return Fail(ErrAuthenticationFailed());
  Secret key = VNCAuthKey(password);
  Secret state = Secret::Zeroed(sizeof(des_ctx));
  auto* cipher = reinterpret_cast<des_ctx*>(state.Mutable().data());
  // A weak key still yields a usable schedule; servers accept such passwords.
  (void)des_set_key(cipher, reinterpret_cast<const uint8_t*>(key.data()));
  key.Wipe();
  Secret response = Secret::Zeroed(challenge.size());
  des_encrypt(cipher, challenge.size(), reinterpret_cast<uint8_t*>(response.Mutable().data()),
              reinterpret_cast<const uint8_t*>(challenge.data()));
  state.Wipe();
  return response;
}

}  // namespace kiv::clients::rfbproxy

// The hand-over of a second start of the program to the first one: its command line, working
// folder and extra data as JSON, sealed with AES-256-GCM when a key is set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::shell::application {

struct SecondInstanceData {
  std::vector<std::string> Args;  // program path first
  std::string WorkingDir;         // empty when it could not be read
  std::map<std::string, std::string> AdditionalData;
  bool operator==(const SecondInstanceData&) const = default;
};

// {"args":[...],"workingDir":"...","additionalData":{...}}; the last member only when not empty.
std::string EncodeSecondInstanceData(const SecondInstanceData& data);
// The record back from a hand-over text (bounded, like any outside input).
Result<SecondInstanceData> DecodeSecondInstanceData(const std::string& text);

using SingleInstanceKey = std::array<uint8_t, 32>;  // all zero: no encryption

// The application's single-instance option: a second start of the program with the same
// UniqueID hands its command line to the first one and exits with ExitCode.
struct SingleInstanceOptions {
  std::string UniqueID;  // required
  std::function<void(const SecondInstanceData&)> OnSecondInstanceLaunch;
  std::map<std::string, std::string> AdditionalData;
  int ExitCode = 0;
  SingleInstanceKey EncryptionKey{};
};

// Standard base64 of a random 12-byte nonce and the sealed data (ciphertext, 16-byte tag).
Result<std::string> encrypt(const std::string& data, const SingleInstanceKey& key);
// The data back; "invalid encrypted data" when fewer than 12 bytes decode.
Result<std::string> decrypt(const std::string& text, const SingleInstanceKey& key);

// The text a second instance sends: the JSON, sealed when the key is not all zero.
Result<std::string> SecondInstanceMessage(const SecondInstanceData& data, const SingleInstanceKey& key);
// What the first instance makes of a received text; an error means the message is dropped.
Result<SecondInstanceData> ReadSecondInstanceMessage(const std::string& text, const SingleInstanceKey& key);

}  // namespace kiv::shell::application

// The custody of a stream generation's files: the folder Data\stream-generations\<G> and its four
// files (the login SAM line, copies of the retained certificate and key, the worker's settings),
// owned by the link's service account L, readable by the worker's account W and closed to
// everyone else. Every object is opened without following links and checked for its kind, its
// single link, its final path, its owner and its exact access list on every open; the link keeps
// the handles open until the generation is released.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "p2p/streamhost/provider.h"

namespace kiv::p2p::streamhost {

inline constexpr uint32_t kWorkerFolderAccess = 0x001200A9;
inline constexpr uint32_t kWorkerFileAccess = 0x00120089;
inline constexpr size_t kCustodyReadLimit = 16'385;  // a read reaching this many bytes fails
inline constexpr size_t kSamLineSize = 46;
// The worker's fixed settings.
inline constexpr std::string_view kWorkerSettings = "{\"v\":1,\"target\":\"stream\",\"nla\":true,\"auto_reconnect\":false}\n";

// The two accounts of the generation's access lists and how file security names them.
struct GenerationPrincipals {
  std::string L;  // the link's service account
  std::string W;  // the stream worker's service account
  platform::IdentityConfig ids;
};

// The 46-byte SAM line "kivshadow:::<NT hash>:\n" of a password, or STREAM_CREDENTIAL_CUSTODY.
Result<Secret> samData(ByteView password);

Result<platform::SecurityDescriptor> generationSD(const GenerationPrincipals& who, bool worker_readable, bool folder);
// `worker_passes`: a folder the worker passes through to its generation (Data\stream-generations),
// whose list may also hold W's passage entry (platform::GrantPassage) and nothing more for W.
Status validateGenerationACL(const GenerationPrincipals& who, int handle, bool worker_readable, bool folder,
                             bool worker_passes = false);
Status checkGenerationHandle(const GenerationPrincipals& who, int handle, std::string_view path, bool folder,
                             bool worker_readable, bool worker_passes = false);
// Opens an existing object without following a link and checks it; the handle is closed on any
// failure.
Result<durable::UniqueFd> pinGeneration(const GenerationPrincipals& who, const std::string& path, bool folder,
                                        bool worker_readable, bool worker_passes = false);
// Creates a new object with the generation descriptor (a file with its whole content written and
// flushed) and returns it pinned read-only.
Result<durable::UniqueFd> createCustody(const GenerationPrincipals& who, const std::string& path, bool folder,
                                        bool worker_readable, ByteView content);
// Reads a pinned file, refusing 16,385 bytes or more.
Result<Secret> ReadPinned(int handle);

// What one generation keeps open. release closes and deletes what this generation created, in
// order, and continues where an earlier failed call stopped.
class generationCustody final : public custody {
 public:
  Status release() override;

  std::vector<durable::UniqueFd> held;  // the generation folder, then its files in creation order
  std::string root;                     // the generation folder; empty once removed
  durable::UniqueFd parent;             // Data\stream-generations
  std::vector<durable::UniqueFd> identity;  // Data\stream-identity, its shadow.crt and shadow.key
  std::vector<std::string> names;       // file names created in root, in creation order
  size_t deleted = 0;                   // how many of names are gone
};

// What OpenProvider needs of the installation and the process beyond its arguments.
struct ProviderHost {
  std::string data_root;  // the package's data root
  GenerationPrincipals principals;
  Clock* clock = nullptr;
  // The link service check of the process's token.
  std::function<Status()> verify_service_token;
  // The credential-exposure check (it only warns).
  std::function<void()> exposure_check;
  // The protected-path check of an identity object.
  std::function<Status(int handle, bool folder)> verify_protected_path;
};

// What EnsureServiceIdentity needs of the installed package and the process.
struct IdentityHost {
  std::string data_root;
  GenerationPrincipals principals;
  std::string installed_scope;  // "attended-service-stream-v1" or "unattended-service-stream-v1"
  ID16 installation_id{};
  Clock* clock = nullptr;
  std::function<Status()> verify_service_token;
  std::function<void()> exposure_check;
  std::function<Status(int handle, bool folder)> verify_protected_path;
  // Pins the data root as an immutable folder for the duration of the call.
  std::function<Result<durable::UniqueFd>()> pin_data_root;
};

// Makes the retained identity when only its seed exists (identity.pending), else verifies the
// five files; success means the identity is complete and consistent. Runs under one process-wide
// lock and undoes nothing.
Status EnsureServiceIdentity(const IdentityHost& host);

// The unpadded base64url name of a generation folder.
std::string GenerationFolderName(const ID16& worker_id);

// Builds the generation folder for the worker and opens the provider over it. On a failure after
// the password is made, the worker is stopped (KillAndWait, 3 s) and only then is what this call
// created released.
Result<Provider> OpenProvider(const Context& ctx, const ProviderHost& host, std::shared_ptr<Authority> authority,
                              std::shared_ptr<Worker> worker, const Generation& generation);

}  // namespace kiv::p2p::streamhost

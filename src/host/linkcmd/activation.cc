#include "host/linkcmd/activation.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostid/hostid.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkcmd/flags.h"
#include "host/linkcmd/requiredsync.h"
#include "p2p/linkcompose/off.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"

namespace kiv::host::linkcmd {

namespace av = p2p::ruzozaractivationv1;

const Error& ErrActivationVerb() {
  static const Error e = Error::New("activation requires status, provision or repair");
  return e;
}
const Error& ErrActivationFlags() {
  static const Error e = Error::New("--config is required; unexpected arguments are refused");
  return e;
}

Status provisionActivation(p2p::hostactivation::Store& store, const Secret& host_key, const std::string& deployment,
                           const std::string& installation) {
  if (host_key.size() != crypto::kEd25519SecretKeySize) return Fail(p2p::linkcompose::ErrV3Refusal());
  // 1.
  const ByteView pub = host_key.View().subspan(32, 32);
  const crypto::Sha256Digest key_digest = crypto::Sha256(pub);
  const std::string key_digest_text = encoding::Base64UrlEncode(ByteView(key_digest.data(), key_digest.size()));
  const std::string host_id = p2p::hostid::deriveHostID(pub);
  // 2-3.
  json::Object record = {{"v", std::uint64_t{1}},
                         {"hostId", host_id},
                         {"connectorKeyDigestBase64", key_digest_text},
                         {"deploymentId", deployment},
                         {"installationId", installation},
                         {"revision", std::uint64_t{1}},
                         {"state", "never"},
                         {"transactionId", nullptr},
                         {"serverRevision", nullptr},
                         {"serverRecordDigestBase64", nullptr},
                         {"associationGeneration", nullptr},
                         {"policyRevision", nullptr},
                         {"policyStateDigestBase64", nullptr}};
  Result<av::Value> entry = av::DecodeEntry("local-record", json::Encode(json::Value(std::move(record)), {}));
  if (!entry) return Fail(entry.error());
  // 4.
  Result<crypto::Sha256Digest> digest = av::LocalRecordDigest(*entry);
  if (!digest) return Fail(digest.error());
  // 5.
  av::HighWater mark;
  mark.Side = "local";
  mark.Source = installation;
  mark.Status = "current";
  mark.Digest = encoding::Base64UrlEncode(ByteView(digest->data(), digest->size()));
  mark.Host = host_id;
  mark.KeyDigest = key_digest_text;
  mark.Deployment = deployment;
  mark.Installation = installation;
  mark.Revision = 1;
  mark.RecordRevision = 1;
  mark.Accepted = 1;
  mark.Observed = 1;
  // 6.
  av::HighWaterAnchor anchor{installation, av::HighWaterCheckpointDigest(mark), mark.Revision};
  // 7.
  return store.Provision(*entry, mark, anchor);
}

Status cmdActivationWithState(const Context& ctx, std::string_view verb, const std::vector<std::string>& args,
                              const PrepareStateDirFunc& prepare, FILE* out, FILE* err) {
  // 1.
  if (verb != "activate" && verb != "status" && verb != "provision" && verb != "repair") {
    return Fail(ErrActivationVerb());
  }
  const bool provision = verb == "provision";
  // 2.
  std::string config_path, confirm, deployment, installation;
  int confirm_count = 0;
  std::vector<Flag> flags = {{"config", &config_path, nullptr, nullptr}, {"confirm", &confirm, nullptr, &confirm_count}};
  if (provision) {
    flags.push_back({"deployment", &deployment, nullptr, nullptr});
    flags.push_back({"installation", &installation, nullptr, nullptr});
  }
  std::vector<std::string> positional;
  if (Status s = ParseFlagSet(verb, args, flags, err, &positional); !s) return s;
  const bool confirmed = confirm_count > 0;
  if (config_path.empty() || !positional.empty() || (verb == "repair") != confirmed) return Fail(ErrActivationFlags());
  // 3-4.
  Result<p2p::linkconfig::resolvedConfig> config = p2p::linkconfig::loadConfig(config_path, false);
  if (!config) return Fail(config.error());
  if (config->Environment != "dev") return Fail(p2p::linkcompose::ErrV3Refusal());
  // 5-6.
  Result<std::unique_ptr<CommandStateLock>> held = CommandStateLock::Take(config->StateDir, prepare);
  if (!held) return Fail(held.error());
  const std::shared_ptr<p2p::hostactivation::windowsFileBackend>& backend = (*held)->backend();
  p2p::hostactivation::RuntimeLease* const lease = (*held)->lease();
  // 7.
  Result<Secret> key = p2p::keyfile::LoadOrCreate(config->StateDir + "/host.key");
  if (!key) return Fail(key.error());
  // 8.
  Result<std::shared_ptr<p2p::hostactivation::Store>> store = p2p::linkcompose::openActivationStore(backend, *key);
  if (!store) return Fail(store.error());
  // 9.
  if (provision) return provisionActivation(**store, *key, deployment, installation);
  // 10.
  const std::string host_id = p2p::hostid::deriveHostID(key->View().subspan(32, 32));
  Result<p2p::linkcompose::OffDependencies> off = p2p::linkcompose::composeOffDependencies(host_id, *config);
  if (!off) return Fail(off.error());
  // 11.
  Result<p2p::hostadapter::SupervisorConfig> settings =
      off->Configured ? p2p::linkcompose::composeActivationConfig(*key, *store, &off->Secrets, 1, *config)
                      : p2p::linkcompose::composeActivationConfig(*key, *store, nullptr, 0, *config);
  if (!settings) return Fail(settings.error());
  // 12.
  std::pair<p2p::hostadapter::ActivationResult, Status> step;
  if (verb == "status") {
    step = p2p::hostadapter::ActivationStatus(*settings);
  } else if (verb == "repair") {
    step = p2p::hostadapter::Repair(ctx, lease, confirm, *settings);
  } else {
    step = activateWithSyncedRequired(ctx, lease, *settings);
  }
  // 13.
  const std::string text = step.first.String() + "\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return step.second;
}

Status RunActivationCommand(const Context& ctx, std::string_view verb, const std::vector<std::string>& args, FILE* out,
                     FILE* err) {
  return cmdActivationWithState(
      ctx, verb, args, [](const std::string& dir) { return p2p::hostactivation::PrepareStateDir(dir); }, out, err);
}

}  // namespace kiv::host::linkcmd

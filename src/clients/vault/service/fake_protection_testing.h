// A protection held in memory, for the tests of automatic unlock: roots are wrap keys in a map,
// and each way a real protection can fail is a switch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "clients/vault/autounlock/autounlock.h"

namespace kiv::clients::vault::testing {

namespace au = autounlock;

class FakeProtection : public au::RecoveryProtection {
 public:
  enum class Tpm { kUnavailable, kFails, kWorks };
  Tpm tpm = Tpm::kUnavailable;
  std::string scope = std::string(64, 'c');
  bool unwrap_info_differs = false;  // UnwrapExisting reports UserScoped false
  bool remove_fails = false;
  std::function<void()> on_unwrap;
  std::function<void(const Bytes& staged_envelope)> on_prepare;
  int unwrap_calls = 0;
  int commits = 0;
  int closes = 0;
  std::string current;  // the committed root's reference, empty when none
  std::map<std::string, Secret> roots;

  au::ProtectionInfo InfoFor(const std::string& ref, const au::Mechanism& mechanism) const {
    bool hw = mechanism == au::kMechanismTPM;
    return au::ProtectionInfo{std::string(au::kPurpose), mechanism, ref, hw, true, true};
  }
  au::Mechanism MechanismOf(const std::string& ref) const {
    return ref.rfind("tpm-", 0) == 0 ? std::string(au::kMechanismTPM) : std::string(au::kMechanismDPAPI);
  }
  Result<au::Wrapped> WrapUnder(const std::string& ref, const au::Header& header, const Secret& vault_key) {
    au::Header h = header;
    h.Mechanism = MechanismOf(ref);
    h.RootRef = ref;
    Result<Bytes> envelope = au::Seal(h, roots.at(ref), vault_key);
    if (!envelope) return Fail(envelope.error());
    return au::Wrapped{std::move(*envelope), InfoFor(ref, h.Mechanism)};
  }
  Result<au::Wrapped> CreateWrap(const Context&, const au::Header& header, const Secret& vault_key,
                                 const au::Mechanism& mechanism) override {
    if (mechanism == au::kMechanismTPM && tpm == Tpm::kUnavailable) return Fail(au::ErrTPMUnavailable());
    if (mechanism == au::kMechanismTPM && tpm == Tpm::kFails) return Fail(Error::New("tpm exploded"));
    std::string ref = (mechanism == au::kMechanismTPM ? "tpm-" : "dpapi-") + std::to_string(roots.size());
    roots.emplace(ref, Secret::Random(32));
    current = ref;
    return WrapUnder(ref, header, vault_key);
  }
  Result<au::ProtectionInfo> Inspect(const Context&) override {
    if (current.empty()) return Fail(au::ErrNotEnrolled());
    return InfoFor(current, MechanismOf(current));
  }
  Status Remove(const Context&, const std::string& ref) override {
    if (remove_fails) return Fail(Error::New("remove failed"));
    roots.erase(ref);
    if (current == ref) current.clear();
    return Ok();
  }
  std::string Scope() override { return scope; }
  Result<au::Unwrapped> UnwrapWith(const std::string& ref, ByteView envelope) {
    ++unwrap_calls;
    if (on_unwrap) on_unwrap();
    auto it = roots.find(ref);
    if (it == roots.end()) return Fail(au::ErrNotEnrolled());
    Result<au::Opened> opened = au::Open(envelope, it->second);
    if (!opened || opened->header.RootRef != ref) return Fail(au::ErrProtectionFailed());
    au::ProtectionInfo info = InfoFor(ref, MechanismOf(ref));
    if (unwrap_info_differs) info.UserScoped = false;
    return au::Unwrapped{std::move(opened->vault_key), info};
  }
  Result<au::Unwrapped> UnwrapExisting(const Context&, ByteView envelope) override {
    return UnwrapWith(current, envelope);
  }

  class Staged : public au::RecoveryWrap {
   public:
    Staged(FakeProtection* owner, std::string ref, au::Wrapped wrapped)
        : owner_(owner), ref_(std::move(ref)), wrapped_(std::move(wrapped)) {}
    Status Close() override {
      ++owner_->closes;
      if (!committed_) owner_->roots.erase(ref_);
      return Ok();
    }
    Status Commit(const Context&) override {
      ++owner_->commits;
      committed_ = true;
      owner_->current = ref_;
      return Ok();
    }
    au::Wrapped Envelope() override { return au::Wrapped{wrapped_.envelope, wrapped_.info}; }
    Status Finalize(const Context&) override { return Ok(); }
    Result<au::Unwrapped> UnwrapCandidate(const Context&, ByteView envelope) override {
      return owner_->UnwrapWith(ref_, envelope);
    }

   private:
    FakeProtection* owner_;
    std::string ref_;
    au::Wrapped wrapped_;
    bool committed_ = false;
  };

  Result<au::ProtectionInfo> InspectRecovery(const Context& ctx) override { return Inspect(ctx); }
  Result<std::unique_ptr<au::RecoveryWrap>> PrepareRecovery(const Context&, const au::Header& header,
                                                            const Secret& vault_key,
                                                            const au::Mechanism& mechanism) override {
    std::string ref = "dpapi-staged-" + std::to_string(roots.size());
    (void)mechanism;
    roots.emplace(ref, Secret::Random(32));
    Result<au::Wrapped> wrapped = WrapUnder(ref, header, vault_key);
    if (!wrapped) return Fail(wrapped.error());
    if (on_prepare) on_prepare(wrapped->envelope);
    return std::unique_ptr<au::RecoveryWrap>(new Staged(this, ref, std::move(*wrapped)));
  }
};

}  // namespace kiv::clients::vault::testing

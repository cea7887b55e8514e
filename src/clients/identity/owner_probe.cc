#include "clients/identity/owner_probe.h"

#include "base/encoding/encoding.h"
#include "clients/identity/custodykey.h"
#include "clients/identity/errors.h"
#include "clients/identity/journal.h"
#include "clients/identity/owner.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::identity {

namespace pf = vault::privatefile;

Status ProbeUpdateCompatibility(const std::string& folder, uint64_t step, const std::string& configured_tenant,
                                platform::DataProtection protection) {
  const std::string identity_dir = folder + "/identity";
  const std::string fixture_path = identity_dir + "/" + std::string(kFixtureRecordName);
  if (Status s = pf::PreparePrivateDirectory(identity_dir); !s) return s;
  Result<std::shared_ptr<WindowsInternalCustody>> custody = newWindowsInternalCustody(
      identity_dir + "/" + std::string(kCustodyFileName), kProductNamespace, kSDKAccessibility, std::move(protection));
  if (!custody) return Fail(custody.error());
  // The journal's directory handle closes with the journal, on every path.
  Result<std::unique_ptr<sessionJournal>> journal = sessionJournal::newSessionJournal(
      folder + "/" + std::string(kJournalFolder), *custody, configured_tenant);
  if (!journal) return Fail(journal.error());
  const Context ctx = Context::Background();

  Epoch fixture;
  fixture.Generation = 1;
  fixture.ProcessIncarnation[0] = std::byte{1};
  Result<Epoch> epoch = (*journal)->RecoverEpoch(ctx, fixture);
  if (!epoch) return Fail(epoch.error());

  if (step > 0) {
    Result<std::optional<sealedAccountHandle>> account = (*journal)->RecoverAccount(ctx, *epoch);
    if (!account || !account->has_value() || (*account)->sdkIdentifier != std::to_string(step)) {
      return Fail(ErrJournalBlocked());
    }
  }
  const sealedAccountHandle mine{configured_tenant, std::string(kFixtureObjectID), std::to_string(step + 1)};
  if (Status s = (*journal)->CheckpointAccount(ctx, *epoch, mine); !s) return s;

  if (step > 0) {
    Result<Secret> bytes = pf::ReadPrivateFile(fixture_path, kMaxRecordBytes);
    if (!bytes) return Fail(bytes.error());
    Result<OpenedRecord> opened = (*journal)->openRecord(ctx, bytes->View());
    if (!opened || opened->record.Sequence != step || opened->record.Kind != "fence") return Fail(ErrJournalBlocked());
  }

  Result<custodyRootState> state = (*custody)->loadState(ctx);
  if (!state) return Fail(state.error());
  sessionJournalRecord record;
  record.Format = 1;
  record.Sequence = step + 1;
  record.Kind = "fence";
  record.EpochGeneration = epoch->Generation;
  record.ProcessIncarnation =
      encoding::HexEncode(ByteView(epoch->ProcessIncarnation.data(), epoch->ProcessIncarnation.size()));
  record.FenceGeneration = 1;
  record.CacheGeneration = state->CacheGeneration;
  Result<SealedRecord> sealed = (*journal)->sealRecord(ctx, record);
  if (!sealed) return Fail(sealed.error());
  return pf::WritePrivateFile(fixture_path, sealed->bytes);
}

}  // namespace kiv::clients::identity

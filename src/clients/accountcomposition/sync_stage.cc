#include "clients/accountcomposition/sync_stage.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrSyncStageFailed, "sync stage failed")

namespace {

// What a stage error carries.
struct SyncStageCode {
  std::string code;
};

}  // namespace

Error syncStageError(std::string_view code, const Error& err) {
  return ErrSyncStageFailed().Because(err).WithStage(std::string(code)).WithPayload(SyncStageCode{std::string(code)});
}

std::optional<std::string> SyncV3FailureStage(const Error& err) {
  if (const SyncStageCode* code = As<SyncStageCode>(err)) return code->code;
  return std::nullopt;
}

}  // namespace kiv::clients::accountcomposition

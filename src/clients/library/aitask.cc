#include "clients/library/aitask.h"

#include <span>
#include <utility>

#include "base/crypto/crypto.h"
#include "clients/accountgraph/records.h"
#include "clients/library/library.h"

namespace kiv::clients::library {
namespace {

using aitasks::taskdata::AITask;
using aitasks::taskdata::AITaskSnapshot;
using aitasks::taskdata::ErrInvalidTaskData;

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

AITask* FindTask(AITaskSnapshot& snapshot, std::string_view id) {
  for (AITask& t : snapshot.Tasks) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

}  // namespace

bool TaskIDText(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!LowerHex(id[i])) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

std::string TaskIDFromBytes(std::array<std::byte, 16> bytes) {
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto b = std::to_integer<unsigned>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

AITaskSaveResult SaveAITask(const Context& ctx, accountgraph::TaskLocalStore* store, std::uint64_t expected_revision,
                            std::string_view id, std::string_view name, std::string_view instruction,
                            std::string_view target_os) {
  if (store == nullptr) return {{}, Fail(accountgraph::ErrUnavailable())};
  const bool create = id.empty();
  AITask candidate;
  if (create) {
    std::array<std::byte, 16> bytes{};
    crypto::RandomFill(std::span<std::byte>(bytes));
    candidate.ID = TaskIDFromBytes(bytes);
  } else {
    candidate.ID = std::string(id);
  }
  // The expected revision is checked first so that the candidate's revision cannot wrap.
  if (expected_revision >= kMaxRevision) return {{}, Fail(ErrInvalidTaskData())};
  candidate.Revision = expected_revision + 1;
  candidate.Name = std::string(name);
  candidate.Instruction = std::string(instruction);
  candidate.TargetOS = std::string(target_os);
  if (!aitasks::taskdata::ValidTask(candidate)) return {{}, Fail(ErrInvalidTaskData())};

  Status edited = store->EditTasks(ctx, expected_revision, [&](AITaskSnapshot& snapshot) -> Status {
    AITask* found = FindTask(snapshot, candidate.ID);
    if (found != nullptr) {
      if (create || found->Deleted) return Fail(ErrInvalidTaskData());
      AITask replacement = candidate;
      replacement.Revision = found->Revision;
      *found = std::move(replacement);
      return Ok();
    }
    if (!create) return Fail(ErrInvalidTaskData());
    AITask added = candidate;
    added.Revision = 0;
    snapshot.Tasks.push_back(std::move(added));
    return Ok();
  });
  if (!edited) return {{}, std::move(edited)};
  return {std::move(candidate), Ok()};
}

Status DeleteAITask(const Context& ctx, accountgraph::TaskLocalStore* store, std::uint64_t expected_revision,
                    std::string_view id) {
  if (store == nullptr) return Fail(accountgraph::ErrUnavailable());
  if (!TaskIDText(id)) return Fail(ErrInvalidTaskData());
  return store->EditTasks(ctx, expected_revision, [&](AITaskSnapshot& snapshot) -> Status {
    AITask* found = FindTask(snapshot, id);
    if (found == nullptr || found->Deleted) return Fail(ErrInvalidTaskData());
    found->Deleted = true;
    return Ok();
  });
}

}  // namespace kiv::clients::library

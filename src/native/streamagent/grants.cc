#include "native/streamagent/grants.h"

namespace kiv::native::streamagent {

namespace {

bool NoArgs(const AgentRecord& r) {
  for (uint32_t a : r.args) {
    if (a != 0) return false;
  }
  return r.kind == 0;
}

// flags 0, expires 0, kind and args zero.
bool PlainControl(const AgentRecord& r) { return r.flags == 0 && r.expires == 0 && NoArgs(r); }

}  // namespace

bool InputInRange(const AgentRecord& r) {
  if (r.args[2] != 0 || r.args[3] != 0 || r.args[4] != 0 || r.args[5] != 0) return false;
  uint32_t a0 = r.args[0], a1 = r.args[1];
  switch (r.kind) {
    case kInputScan: return a0 >= 1 && a0 <= 127 && a1 <= 3;
    case kInputUnicode: return a0 >= 1 && a0 <= 65535 && a1 <= 1;
    case kInputMove: return a0 <= 4095 && a1 <= 2159;
    case kInputButton: return a0 >= 1 && a0 <= 5 && a1 <= 1;
    case kInputWheel: {
      auto delta = static_cast<int32_t>(a1);
      return a0 <= 1 && delta >= -1200 && delta <= 1200;
    }
    default: return false;
  }
}

const GrantEntry* GrantTable::Find(const Id16& connection) const {
  if (AllZero(connection)) return nullptr;
  for (const auto& s : slots_) {
    if (s.connection == connection) return &s;
  }
  return nullptr;
}

GrantEntry* GrantTable::FindMutable(const Id16& connection) { return const_cast<GrantEntry*>(Find(connection)); }

bool GrantTable::AnyGrant() const {
  if (stopped_) return false;
  for (const auto& s : slots_) {
    if (s.used()) return true;
  }
  return false;
}

bool GrantTable::Publishable() const {
  if (stopped_ || hold_) return false;
  for (const auto& s : slots_) {
    if (s.used() && (s.flags & kGrantStandby) == 0) return true;
  }
  return false;
}

void GrantTable::Reset() {
  slots_.fill(GrantEntry{});
  stopped_ = true;
}

bool GrantTable::Common(const AgentRecord& r) const {
  const AgentRecord& b = bootstrap_;
  if (stopped_) return false;
  if (r.nonce != b.nonce || r.boot != b.boot || r.agent != b.agent || r.installation != b.installation ||
      r.runtime_pid != b.runtime_pid || r.runtime_start != b.runtime_start || r.revision != b.revision ||
      r.console != b.console || r.desktop_epoch != b.desktop_epoch || r.desktop != b.desktop) {
    return false;
  }
  return r.sequence != 0 && r.sequence != ~uint64_t{0} && r.sequence > last_sequence_;
}

bool GrantTable::Grant(const AgentRecord& r, bool renew) {
  if (AllZero(r.connection) || AllZero(r.installation) || r.runtime_pid == 0 || r.runtime_start == 0) return false;
  if (!NoArgs(r) || r.expires != 0) return false;
  uint32_t desktop_bit = bootstrap_.desktop == 2 ? kGrantSecure : kGrantDefault;
  uint32_t f = r.flags;
  if (f != desktop_bit && f != (desktop_bit | kGrantControlling) && f != (desktop_bit | kGrantStandby)) return false;
  bool controlling = (f & kGrantControlling) != 0;
  if (controlling != (r.control_epoch != 0)) return false;
  if ((f & kGrantStandby) != 0) {
    if (!AllZero(r.local) || !AllZero(r.enrollment)) return false;
  } else if (AllZero(r.local) || AllZero(r.enrollment)) {
    return false;
  }
  GrantEntry* slot = FindMutable(r.connection);
  if (renew) {
    if (slot == nullptr || slot->local != r.local || slot->enrollment != r.enrollment ||
        slot->control_epoch != r.control_epoch || slot->flags != r.flags) {
      return false;
    }
  } else {
    if (hold_ || slot != nullptr) return false;
    for (const auto& s : slots_) {
      if (controlling && s.used() && s.controlling()) return false;
    }
    for (auto& s : slots_) {
      if (!s.used()) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return false;
  }
  slot->connection = r.connection;
  slot->flags = r.flags;
  slot->control_epoch = r.control_epoch;
  slot->local = r.local;
  slot->enrollment = r.enrollment;
  slot->expires = r.expires;
  return true;
}

bool GrantTable::Hold(const AgentRecord& r) {
  if (hold_ || !PlainControl(r) || !AllZero(r.connection)) return false;
  if (r.control_epoch == 0 || r.control_epoch <= hold_epoch_) return false;
  hold_ = true;
  hold_epoch_ = r.control_epoch;
  for (auto& s : slots_) {
    if (s.used() && s.controlling()) s.snapshot = s.control_epoch;
  }
  return true;
}

bool GrantTable::Advance(const AgentRecord& r) {
  if (!hold_ || !PlainControl(r)) return false;
  if (!AllZero(r.connection)) {
    GrantEntry* slot = FindMutable(r.connection);
    if (slot == nullptr || !slot->controlling() || r.control_epoch <= slot->control_epoch) return false;
    slot->control_epoch = r.control_epoch;
    return true;
  }
  if (r.control_epoch != hold_epoch_) return false;
  for (const auto& s : slots_) {
    if (s.used() && s.controlling() && s.control_epoch <= s.snapshot) return false;
  }
  hold_ = false;
  return true;
}

bool GrantTable::TakeRate(uint64_t now_ms) {
  if (!rate_open_ || now_ms - rate_start_ >= 1000) {
    rate_open_ = true;
    rate_start_ = now_ms;
    rate_count_ = 0;
  }
  if (rate_count_ >= kInputRatePerSecond) {
    ++rate_dropped_;
    return false;
  }
  ++rate_count_;
  return true;
}

Apply GrantTable::Input(const AgentRecord& r, uint64_t now_ms) {
  const GrantEntry* slot = Find(r.connection);
  if (slot == nullptr || !slot->controlling() || r.flags != 0 || r.expires != 0) return Apply::kRejected;
  if (r.local != slot->local || r.enrollment != slot->enrollment || hold_ || r.control_epoch != slot->control_epoch) {
    return Apply::kRejected;
  }
  if (!InputInRange(r)) return Apply::kRejected;
  bool release = (r.kind == kInputScan || r.kind == kInputUnicode || r.kind == kInputButton) && (r.args[1] & 1) != 0;
  if (r.kind == kInputMove || release) return Apply::kAccepted;
  return TakeRate(now_ms) ? Apply::kAccepted : Apply::kRateDropped;
}

Apply GrantTable::ApplyRecord(const AgentRecord& r, uint64_t now_ms) {
  if (!Common(r)) {
    Reset();
    return Apply::kRejected;
  }
  last_sequence_ = r.sequence;
  bool ok = false;
  switch (r.operation) {
    case kOpStop:
      ok = PlainControl(r) && AllZero(r.connection) && r.control_epoch == 0;
      if (ok) {
        Reset();
        return Apply::kAccepted;
      }
      break;
    case kOpHold: ok = Hold(r); break;
    case kOpAdvance: ok = Advance(r); break;
    case kOpGrant: ok = Grant(r, false); break;
    case kOpRenew: ok = Grant(r, true); break;
    case kOpAuthorizeSas: {
      const GrantEntry* slot = Find(r.connection);
      ok = slot != nullptr && PlainControl(r) && r.local == slot->local && r.enrollment == slot->enrollment && !hold_ &&
           slot->controlling() && r.control_epoch == slot->control_epoch;
      break;
    }
    case kOpRecoveryCommit:
      ok = Find(r.connection) != nullptr && PlainControl(r) && !hold_ && r.control_epoch == 0;
      break;
    case kOpRetire: {
      GrantEntry* slot = FindMutable(r.connection);
      ok = slot != nullptr && PlainControl(r) && r.control_epoch == 0;
      if (ok) *slot = GrantEntry{};
      break;
    }
    case kOpInput: {
      Apply a = Input(r, now_ms);
      if (a == Apply::kRejected) Reset();
      return a;
    }
    default: break;
  }
  if (!ok) {
    Reset();
    return Apply::kRejected;
  }
  return Apply::kAccepted;
}

}  // namespace kiv::native::streamagent

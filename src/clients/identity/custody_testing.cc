#include "clients/identity/custody_testing.h"

#include <sstream>
#include <vector>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/identity/errors.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity::testing {

namespace {

std::string HexOf(ByteView bytes) { return bytes.empty() ? "-" : encoding::HexEncode(bytes); }
std::string HexOf(const std::string& text) { return HexOf(AsBytes(text)); }
template <std::size_t N>
std::string HexOf(const std::array<std::byte, N>& a) {
  return HexOf(ByteView(a.data(), a.size()));
}

std::optional<Bytes> FromHexText(const std::string& word) {
  if (word == "-") return Bytes{};
  Result<Bytes> b = encoding::HexDecode(word);
  if (!b) return std::nullopt;
  return *b;
}

template <std::size_t N>
bool Fill(const std::string& word, std::array<std::byte, N>& out) {
  std::optional<Bytes> b = FromHexText(word);
  if (!b || b->size() != N) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

bool Fill(const std::string& word, std::string& out) {
  std::optional<Bytes> b = FromHexText(word);
  if (!b) return false;
  out.assign(reinterpret_cast<const char*>(b->data()), b->size());
  return true;
}

}  // namespace

Result<FileCustody::Stored> FileCustody::Load() const {
  Result<Bytes> raw = durable::ReadFileBounded(path_, 65536);
  if (!raw) return Fail(signin::ErrCustodyUnavailable().Because(raw.error()));
  std::istringstream in(std::string(reinterpret_cast<const char*>(raw->data()), raw->size()));
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  Stored out;
  custodyRootState& s = out.state;
  bool ok = w.size() == 20;
  if (ok) {
    std::optional<Bytes> secret = FromHexText(w[0]);
    ok = secret && secret->size() == 32;
    if (ok) out.secret = *secret;
  }
  try {
    if (ok) {
      s.Revision = std::stoull(w[1]);
      s.EpochGeneration = std::stoull(w[2]);
      s.Head = std::stoull(w[4]);
      s.CheckpointSequence = std::stoull(w[6]);
      s.Pending = w[9] == "1";
      s.FenceGeneration = std::stoull(w[10]);
      s.FenceEpochGeneration = std::stoull(w[11]);
      s.CacheGeneration = std::stoull(w[19]);
    }
  } catch (...) {
    ok = false;
  }
  ok = ok && Fill(w[3], s.ProcessIncarnation) && Fill(w[5], s.HeadDigest) && Fill(w[7], s.CheckpointPreviousDigest) &&
       Fill(w[8], s.CheckpointDigest) && Fill(w[12], s.FenceProcessIncarnation) && Fill(w[13], s.Account.tenantID) &&
       Fill(w[14], s.Account.objectID) && Fill(w[15], s.Account.sdkIdentifier) && Fill(w[16], s.LastAccount.tenantID) &&
       Fill(w[17], s.LastAccount.objectID) && Fill(w[18], s.LastAccount.sdkIdentifier);
  if (!ok || s.CacheGeneration == 0) return Fail(signin::ErrCustodyUnavailable());
  return out;
}

Status FileCustody::Save(const Stored& stored) const {
  const custodyRootState& s = stored.state;
  std::ostringstream o;
  o << HexOf(stored.secret) << ' ' << s.Revision << ' ' << s.EpochGeneration << ' ' << HexOf(s.ProcessIncarnation)
    << ' ' << s.Head << ' ' << HexOf(s.HeadDigest) << ' ' << s.CheckpointSequence << ' '
    << HexOf(s.CheckpointPreviousDigest) << ' ' << HexOf(s.CheckpointDigest) << ' ' << (s.Pending ? 1 : 0) << ' '
    << s.FenceGeneration << ' ' << s.FenceEpochGeneration << ' ' << HexOf(s.FenceProcessIncarnation) << ' '
    << HexOf(s.Account.tenantID) << ' ' << HexOf(s.Account.objectID) << ' ' << HexOf(s.Account.sdkIdentifier) << ' '
    << HexOf(s.LastAccount.tenantID) << ' ' << HexOf(s.LastAccount.objectID) << ' '
    << HexOf(s.LastAccount.sdkIdentifier) << ' ' << s.CacheGeneration << '\n';
  if (Status st = durable::WriteFileAtomic(path_, AsBytes(o.str())); !st) {
    return Fail(signin::ErrCustodyUnavailable().Because(st.error()));
  }
  return Ok();
}

Status FileCustody::initialize(const Context&) {
  std::lock_guard lock(mu_);
  Result<bool> exists = durable::EntryExists(path_);
  if (!exists) return Fail(signin::ErrCustodyUnavailable().Because(exists.error()));
  if (*exists) return Load() ? Ok() : Fail(signin::ErrCustodyUnavailable());
  Stored fresh;
  fresh.secret = crypto::RandomBytes(32);
  fresh.state.CacheGeneration = 1;
  return Save(fresh);
}

Result<Digest> FileCustody::authenticate(const Context&, ByteView data) {
  std::lock_guard lock(mu_);
  Result<Stored> stored = Load();
  if (!stored) return Fail(stored.error());
  return crypto::HmacSha256(stored->secret, data);
}

Result<custodyRootState> FileCustody::loadState(const Context&) {
  std::lock_guard lock(mu_);
  Result<Stored> stored = Load();
  if (!stored) return Fail(stored.error());
  return stored->state;
}

Status FileCustody::storeState(const Context&, const custodyRootState& expected, const custodyRootState& next) {
  std::lock_guard lock(mu_);
  if (expected.CacheGeneration == 0 || next.CacheGeneration == 0 || next.Revision != expected.Revision + 1) {
    return Fail(ErrCustodyStateConflict());
  }
  Result<Stored> stored = Load();
  if (!stored) return Fail(stored.error());
  if (stored->state != expected) return Fail(ErrCustodyStateConflict());
  stored->state = next;
  return Save(*stored);
}

Status FileCustody::Overwrite(const custodyRootState& state) {
  std::lock_guard lock(mu_);
  Result<Stored> stored = Load();
  if (!stored) return Fail(stored.error());
  stored->state = state;
  return Save(*stored);
}

}  // namespace kiv::clients::identity::testing

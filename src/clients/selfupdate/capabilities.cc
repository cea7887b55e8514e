#include "clients/selfupdate/capabilities.h"

#include <algorithm>
#include <vector>

#include "base/json/lenient.h"
#include "clients/selfupdate/store.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

// The record itself, kept in every program that links this library.
[[gnu::used]] const char kBuildRecord[] = "KIV-BUILD-TOOLCHAIN=gcc " __VERSION__;

namespace {

constexpr size_t kRecordPrefixLength = 20;  // "KIV-BUILD-TOOLCHAIN="
constexpr size_t kMaxRecordValue = 4096;

// The key searched for, made at run time so that the reader's own code does not hold a second
// copy of it beside the record.
std::string RecordPrefix() {
  std::string key = "KIV-BUILD-";
  key += "TOOLCHAIN=";
  return key;
}

}  // namespace

const json::LenientMembers<ProbeContract>& ProbeContract::Members() {
  static const json::LenientMembers<ProbeContract> table{
      json::RefuseUnknownMembers{},
      {json::Plain<&ProbeContract::ABI>("probe_abi"), json::Plain<&ProbeContract::Codecs>("codecs_sha256"),
       json::Plain<&ProbeContract::Toolchain>("toolchain")}};
  return table;
}

std::string_view BuildToolchain() { return std::string_view(kBuildRecord).substr(kRecordPrefixLength); }

const std::string& ProbeContractDigest() {
  // The codecs and probes of this build's self-tests: the vault, link, library and identity
  // probes at fixture level N, and the live-data seal.
  static const std::string digest = uf::Sha256Text(
      AsBytes(std::string_view("kiv-connect update probe contract 1: vault-fixture link-fixture library-fixture "
                               "identity-fixture platform-fixture live-data-seal")));
  return digest;
}

Result<std::string> ReadBuildRecord(const uf::File& file) {
  if (!file.Reader || file.Size < 1) return Fail(uf::ErrIncompatibleRelease());
  const std::string key = RecordPrefix();
  std::string window;  // the unscanned tail of the previous block
  std::vector<std::byte> buf(1 << 16);
  int64_t offset = 0;
  while (offset < file.Size) {
    Result<size_t> n = file.Reader(offset, buf);
    if (!n || *n == 0) return Fail(uf::ErrIncompatibleRelease());
    offset += static_cast<int64_t>(*n);
    window.append(reinterpret_cast<const char*>(buf.data()), *n);
    size_t at = window.find(key);
    if (at != std::string::npos) {
      // The value up to its zero byte, read on as far as it goes.
      while (window.find('\0', at + key.size()) == std::string::npos && offset < file.Size &&
             window.size() - at < key.size() + kMaxRecordValue + 1) {
        Result<size_t> more = file.Reader(offset, buf);
        if (!more || *more == 0) return Fail(uf::ErrIncompatibleRelease());
        offset += static_cast<int64_t>(*more);
        window.append(reinterpret_cast<const char*>(buf.data()), *more);
      }
      const size_t end = window.find('\0', at + key.size());
      if (end == std::string::npos) return Fail(uf::ErrIncompatibleRelease());
      std::string value = window.substr(at + key.size(), end - at - key.size());
      if (value.empty() || value.size() > kMaxRecordValue) return Fail(uf::ErrIncompatibleRelease());
      if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 32 && c <= 126; })) {
        return Fail(uf::ErrIncompatibleRelease());
      }
      return value;
    }
    // Keep enough to find a key that straddles two blocks.
    if (window.size() > key.size()) window.erase(0, window.size() - (key.size() - 1));
  }
  return Fail(uf::ErrIncompatibleRelease());
}

Result<ProbeContract> ReadProbeContract(uf::Package* package, std::string_view build_toolchain) {
  if (package == nullptr) return Fail(uf::ErrIncompatibleRelease());
  const std::vector<uf::File> files = package->Files();
  std::string exe_toolchain;
  for (const uf::File& f : files) {
    if (f.Name != kPrimaryProgram) continue;
    Result<std::string> record = ReadBuildRecord(f);
    if (!record) return Fail(record.error());
    exe_toolchain = *record;
  }
  auto it = std::find_if(files.begin(), files.end(), [](const uf::File& f) { return f.Name == kCapabilitiesFile; });
  if (it == files.end() || it->Size < 1 || it->Size > kMaxCapabilitiesBytes || !it->Reader) {
    return Fail(uf::ErrIncompatibleRelease());
  }
  std::string bytes(static_cast<size_t>(it->Size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    Result<size_t> n = it->Reader(static_cast<int64_t>(got),
                                  std::span<std::byte>(reinterpret_cast<std::byte*>(bytes.data()) + got, bytes.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(uf::ErrIncompatibleRelease());
    got += *n;
  }
  ProbeContract contract;
  if (!json::DecodeLenient(bytes, contract)) return Fail(uf::ErrIncompatibleRelease());
  Result<std::string> again = json::EncodeCanonical(contract);
  if (!again || *again != bytes) return Fail(uf::ErrIncompatibleRelease());
  if (contract.ABI != 1 || !uf::IsDigest(contract.Codecs) || contract.Toolchain != exe_toolchain ||
      contract.Toolchain != build_toolchain) {
    return Fail(uf::ErrIncompatibleRelease());
  }
  return contract;
}

}  // namespace kiv::clients::selfupdate

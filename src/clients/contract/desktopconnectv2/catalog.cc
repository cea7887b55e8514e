#include "clients/contract/desktopconnectv2/catalog.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

Method Row(std::uint16_t low_id) {
  for (const SharedRow& row : SharedRows()) {
    if (row.low_id == low_id) return MethodFromRow(row, kIDPrefix, kOperationPrefix);
  }
  return {};  // unreachable: callers name rows of the table
}

std::vector<Method> Marked(bool SharedRow::*column) {
  std::vector<Method> out;
  for (const SharedRow& row : SharedRows()) {
    if (row.*column) out.push_back(MethodFromRow(row, kIDPrefix, kOperationPrefix));
  }
  return out;
}

// The RDP and VNC domain catalogue as start-up assembles it: the first 17 entries of the VNC
// domain catalogue, the RDP profile and canvas entries, the rest of the VNC domain catalogue, and
// last the secure-attention entry.
std::vector<Method> BuildRDPVNCDomain() {
  std::vector<Method> vnc = Marked(&SharedRow::in_vnc_domain);
  std::vector<Method> out(vnc.begin(), vnc.begin() + 17);
  out.push_back(Row(0x0012));
  out.push_back(Row(0x0013));
  out.insert(out.end(), vnc.begin() + 17, vnc.end());
  out.push_back(Row(0x0017));
  return out;
}

const std::vector<Method>& Base() {
  static const std::vector<Method> methods = Marked(&SharedRow::in_base);
  return methods;
}
const std::vector<Method>& VNCDomain() {
  static const std::vector<Method> methods = Marked(&SharedRow::in_vnc_domain);
  return methods;
}
const std::vector<Method>& RDPVNCDomain() {
  static const std::vector<Method> methods = BuildRDPVNCDomain();
  return methods;
}

}  // namespace

std::string catalogDigest(std::span<const Method> methods) {
  return CatalogOrderDigest(methods, kCatalogVersion);
}

std::vector<Method> BaseMethods() { return Base(); }
std::string CatalogDigest() {
  static const std::string digest = catalogDigest(Base());
  return digest;
}

std::vector<Method> VNCDomainMethods() { return VNCDomain(); }
std::string VNCDomainCatalogDigest() {
  static const std::string digest = catalogDigest(VNCDomain());
  return digest;
}

std::vector<Method> RDPVNCDomainMethods() { return RDPVNCDomain(); }
std::string RDPVNCDomainCatalogDigest() {
  static const std::string digest = catalogDigest(RDPVNCDomain());
  return digest;
}

std::optional<Method> RDPVNCDomainMethodForCommand(std::string_view command) {
  return FindByCommand(RDPVNCDomain(), command);
}
std::optional<Method> contractMethodForCommand(std::string_view command) {
  return RDPVNCDomainMethodForCommand(command);
}

}  // namespace kiv::clients::contract::desktopconnectv2

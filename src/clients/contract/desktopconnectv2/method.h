// Method catalogues of the desktop contract families: the catalogue entry, the rows shared by the
// desktop-connect v2 and v3 catalogues, and both digest forms, which every family (and the
// transport's native catalogue) computes the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::clients::contract::desktopconnectv2 {

// One catalogue entry: the numeric id the page calls by, the bound method name, the contract
// command it carries and the boundary operation its documents are validated under.
struct Method {
  std::uint32_t ID = 0;
  std::string Name;
  std::string Command;
  std::string Operation;

  bool operator==(const Method&) const = default;
};

// A row of the table shared by the v2 and v3 catalogues: the full id is the family prefix
// (0xC302 or 0xC303) in the upper 16 bits plus the low id; the operation is the family's
// operation prefix followed by the suffix. v3_position is the row's 1-based place in the v3
// catalogue.
struct SharedRow {
  std::uint16_t low_id;
  std::string_view name;
  std::string_view command;
  std::string_view operation_suffix;
  bool in_base;
  bool in_vnc_domain;
  bool in_rdp_vnc_domain;
  int v3_position;
};

// The 34 shared rows in ascending low-id order.
std::span<const SharedRow> SharedRows();

// The entry a shared row makes in a family with the given id prefix and operation prefix.
Method MethodFromRow(const SharedRow& row, std::uint32_t id_prefix, std::string_view operation_prefix);

// The catalogue-order digest: SHA-256 over "KIV-DESKTOP-CONNECT-CATALOG", a zero byte, the
// version (16-bit big-endian) and each entry in the list's own order (32-bit big-endian id, then
// name, command and operation, each as a 32-bit big-endian length and its bytes), then `suffix` in
// the length-prefixed form when it is not empty, as 64 lower-case hexadecimal characters.
std::string CatalogOrderDigest(std::span<const Method> methods, std::uint16_t version, std::string_view suffix = {});

// The sorted digest: the same framing over a copy sorted by id, followed by the suffix in the
// length-prefixed form when it is not empty (an empty suffix adds nothing).
std::string SortedCatalogDigest(std::span<const Method> methods, std::uint16_t version,
                                std::string_view suffix);

// The first entry of the list whose command equals `command` byte for byte.
std::optional<Method> FindByCommand(std::span<const Method> methods, std::string_view command);

}  // namespace kiv::clients::contract::desktopconnectv2

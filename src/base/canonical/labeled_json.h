// A label and a compact JSON object: the layout the link's session transcript is signed in.
//
//   label bytes, one zero byte, the JSON text exactly as given
//
// The caller writes the JSON itself, with its fixed member order; nothing here re-encodes it.
#pragma once

#include <string>
#include <string_view>

namespace kiv::canonical {

std::string LabeledJSON(std::string_view label, std::string_view compact_json);

}  // namespace kiv::canonical

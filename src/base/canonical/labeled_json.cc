#include "base/canonical/labeled_json.h"

namespace kiv::canonical {

std::string LabeledJSON(std::string_view label, std::string_view compact_json) {
  std::string out;
  out.reserve(label.size() + 1 + compact_json.size());
  out.append(label);
  out.push_back('\0');
  out.append(compact_json);
  return out;
}

}  // namespace kiv::canonical

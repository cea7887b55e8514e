// The model's vocabulary that automation sessions take: the keys of a model action.
#pragma once

#include <cstdint>

namespace kiv::clients::automation::model {

// A key of a model action, numbered as the model's key parser names them: 1 "ALT" to 31 "PAUSE",
// 32-43 "F1"-"F12", 44-69 the letters, 70-79 the digits, 80-90 the punctuation keys.
using Key = uint16_t;

}  // namespace kiv::clients::automation::model

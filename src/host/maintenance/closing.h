// Closes what it holds on every way out of a scope.
#pragma once

namespace kiv::host::maintenance {

template <class T>
struct Closing {
  T* held = nullptr;
  ~Closing() {
    if (held) held->Close();
  }
};

}  // namespace kiv::host::maintenance

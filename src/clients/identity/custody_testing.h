// A custody for tests: the secret and the root state kept in one plain file (no data
// protection), replaced atomically on every store, so that a process killed at any point leaves
// the old state or the new one and the next process finds it.
#pragma once

#include <mutex>
#include <string>

#include "clients/identity/custody.h"

namespace kiv::clients::identity::testing {

class FileCustody final : public internalCustody {
 public:
  explicit FileCustody(std::string path) : path_(std::move(path)) {}

  Status initialize(const Context& ctx) override;
  Result<Digest> authenticate(const Context& ctx, ByteView data) override;
  Result<custodyRootState> loadState(const Context& ctx) override;
  Status storeState(const Context& ctx, const custodyRootState& expected, const custodyRootState& next) override;

  // Replaces the stored state outright, for a test that builds a journal by hand.
  Status Overwrite(const custodyRootState& state);

 private:
  struct Stored {
    Bytes secret;
    custodyRootState state;
  };
  Result<Stored> Load() const;
  Status Save(const Stored& stored) const;

  const std::string path_;
  std::mutex mu_;
};

}  // namespace kiv::clients::identity::testing

// Test support: a store over a real state directory in a temporary root, and a backend wrapper
// that counts swaps and can be told to fail its lock or its reads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/clock/clock.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostactivation/store.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::hostactivation::testing {

class ProbeBackend final : public Backend {
 public:
  explicit ProbeBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}
  Result<std::optional<Bytes>> Load() override {
    if (fail_load) return Fail(Error::New("probe: load failed"));
    return inner_->Load();
  }
  Result<ReleaseFunc> Lock() override {
    if (fail_lock) return Fail(Error::New("probe: lock failed"));
    if (nil_release) return ReleaseFunc();
    return inner_->Lock();
  }
  Result<bool> Swap(ByteView expected, ByteView next) override {
    ++swaps;
    return inner_->Swap(expected, next);
  }

  std::atomic<bool> fail_load{false}, fail_lock{false}, nil_release{false};
  std::atomic<int> swaps{0};

 private:
  std::shared_ptr<Backend> inner_;
};

// A state directory, its file backend behind a probe, and a store of the golden identity.
struct StoreRig {
  std::optional<platform::TempRoot> root;
  FakeClock clock;
  std::string dir;
  std::shared_ptr<windowsFileBackend> files;
  std::shared_ptr<ProbeBackend> probe;
  std::shared_ptr<Store> store;

  StoreRig() {
    auto made = platform::TempRoot::Make(false);
    if (!made) throw std::runtime_error(made.error().Text());
    root.emplace(std::move(*made));
    dir = root->path() + "/state";
    auto prepared = PrepareStateDir(dir, clock);
    if (!prepared) throw std::runtime_error(prepared.error().Text());
    files = *prepared;
    probe = std::make_shared<ProbeBackend>(files);
    auto opened = Store::Open(probe, std::string(ct::kHostID), std::string(ct::kKeyDigest));
    if (!opened) throw std::runtime_error(opened.error().Text());
    store = *opened;
  }
  std::string StatePath() const { return dir + "/" + std::string(kActivationStateFile); }
  // Replaces the content as another writer would (under the lock, by compare-and-swap).
  void Put(std::string_view bytes) {
    auto release = files->Lock();
    if (!release) throw std::runtime_error(release.error().Text());
    auto current = files->Load();
    auto swapped = files->Swap(*current ? ByteView(**current) : ByteView(), AsBytes(bytes));
    (*release)();
    if (!swapped || !*swapped) throw std::runtime_error("put failed");
  }
  std::optional<std::string> Content() {
    auto loaded = files->Load();
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    if (!*loaded) return std::nullopt;
    return std::string(AsText(**loaded));
  }
};

}  // namespace kiv::p2p::hostactivation::testing

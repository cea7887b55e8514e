// The fixtures the stream credential tests share: an exchange's setup and a client slot.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::streamcredentialv1::fixtures {

inline Setup TestSetup() {
  Setup s;
  for (size_t i = 0; i < 32; ++i) {
    s.Binding[i] = std::byte(i + 1);
    s.RequestID[i] = std::byte(0x80 + i);
  }
  for (size_t i = 0; i < 16; ++i) {
    s.BootID[i] = std::byte(i);
    s.WorkerID[i] = std::byte(0x40 + i);
    s.OfferID[i] = std::byte(0xf0 - i);
  }
  return s;
}

// The client's credential slot: keeps its own copy of the password, in secret memory.
class TestSlot final : public OfferSlot {
 public:
  class Lease final : public CredentialLease {
   public:
    explicit Lease(Secret pw) : pw_(std::move(pw)) {}
    Status AuthorizeCertificate(const Context&, const Setup&, ByteView) override { return Ok(); }
    Status ConfirmReady(const Context&, const Setup&) override { return Ok(); }
    Status ConsumeNLA(const Context&, const Setup&,
                      const std::function<Status(ByteView, ByteView, ByteView)>& fn) override {
      return fn(AsBytes("kivshadow"), AsBytes(""), pw_.View());
    }
    void Retire() override { pw_.Wipe(); }
    Secret pw_;
  };
  Result<std::shared_ptr<CredentialLease>> ReserveSealed(const Setup&, const OfferMetadata& meta,
                                                         ByteView password) override {
    meta_ = meta;
    ++calls_;
    return std::shared_ptr<CredentialLease>(std::make_shared<Lease>(Secret(password)));
  }
  OfferMetadata meta_;
  int calls_ = 0;
};

}  // namespace kiv::p2p::streamcredentialv1::fixtures

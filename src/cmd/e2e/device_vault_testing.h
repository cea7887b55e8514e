// The desktop client's side of a paired access device in the end-to-end runs of the programs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "clients/ruri/authority_testing.h"
#include "clients/ruri/custody_testing.h"
#include "p2p/registry/ledger.h"

namespace kiv::cmd::testing {

// The desktop client's side of a paired access device, as its vault keeps it: the device key and
// a granted pin of the host for its "stream" target, under the principal of the signalling
// service's leases, in a vault of the test's own.
class DeviceVault final : public clients::ruri::testing::CustodyFixture {
 public:
  explicit DeviceVault(std::string principal) { f_.principal = std::move(principal); }
  void Open() {
    SetUp();
    PutDeviceKey();
    clients::ruri::HostPinRecord pin = f_.Granted();
    pin.Targets = {"stream"};
    f_.Bind(pin);
    ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, pin));
  }
  void Close() { TearDown(); }
  void TestBody() override {}

  // The host's enroll event of this device, for the host's paired-access file.
  p2p::registry::HostAccessEvent Enrolment() const { return f_.EnrollEvent(); }
  const std::string& RuriRef() const { return f_.ruri_ref; }
  const std::shared_ptr<clients::ruri::VaultCustody>& Custody() const { return custody_; }
  const std::shared_ptr<clients::ruri::HostFences>& Fences() const { return fences_; }
  std::shared_ptr<clients::ruri::testing::FakeAuthority> Authority() const { return authority_; }
};

}  // namespace kiv::cmd::testing

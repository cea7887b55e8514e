// Admission authorities for tests: valid snapshots under the host code and the unattended
// password, an owner publishing one, and a publication under the owner's current ticket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/ruri/admission.h"

namespace kiv::p2p::ruri::testing {

// The base64url form of 32 zero bytes: a registration's lease digest.
inline constexpr const char* kZeroDigest = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

inline AdmissionAuthoritySnapshot RequiredAuthority(std::uint64_t association = 3, std::uint64_t revision = 9,
                                                    std::uint64_t observation = 4) {
  AdmissionAuthoritySnapshot s;
  s.AssociationGeneration = association;
  s.PolicyRevision = revision;
  s.PolicyObservationGeneration = observation;
  s.TargetSnapshotVersion = "E:1";
  s.HostSessionGeneration = "host-session-1";
  s.Endpoint = "127.0.0.1:5900";
  s.LeaseAuthorizationDigest = kZeroDigest;
  s.FactorPurpose = std::string(kAdmissionPurposeRequired);
  return s;
}

inline AdmissionAuthoritySnapshot UnattendedAuthority(std::uint64_t association = 3, std::uint64_t revision = 9,
                                                      std::uint64_t observation = 4, std::uint64_t password = 2,
                                                      std::string token = "token-2") {
  AdmissionAuthoritySnapshot s = RequiredAuthority(association, revision, observation);
  s.FactorPurpose = std::string(kAdmissionPurposeUnattended);
  s.PasswordGeneration = password;
  s.UnattendedSecretToken = std::move(token);
  return s;
}

// The unattended authority an OFF capability belongs to.
inline AdmissionAuthoritySnapshot UnattendedFor(const OffCapabilityInstallation& c) {
  return UnattendedAuthority(c.AssociationGeneration, c.PolicyRevision, c.PolicyObservationGeneration,
                             c.PasswordGeneration, c.SecretToken);
}

inline std::shared_ptr<AdmissionAuthorityOwner> NewOwner(const AdmissionAuthoritySnapshot& s = RequiredAuthority()) {
  auto owner = NewAdmissionAuthorityOwner(s);
  EXPECT_TRUE(owner);
  return owner ? *owner : nullptr;
}

// Publishes under the owner's current ticket.
inline void Publish(AdmissionAuthorityOwner& owner, const AdmissionAuthoritySnapshot& s) {
  auto published = owner.PublishWithTicket(s, owner.Ticket());
  EXPECT_TRUE(published);
}

}  // namespace kiv::p2p::ruri::testing

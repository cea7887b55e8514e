// The JSON documents of the pairing legs and the two sealed payloads.
//
// Legs travel inside signalling messages; their three text members are written in the order
// listed, binary values as unpadded base64url. The host payload is read strictly by the device;
// the device payload is read leniently by the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "p2p/pairing/hostinfo.h"

namespace kiv::p2p::pairing {

inline constexpr std::size_t kMaxHostPayloadBytes = 4096;

struct PakeA {
  std::string Rendezvous, Principal, PA;
  static const json::LenientMembers<PakeA>& Members() {
    static const json::LenientMembers<PakeA> t{json::Plain<&PakeA::Rendezvous>("Rendezvous"),
                                               json::Plain<&PakeA::Principal>("Principal"),
                                               json::Plain<&PakeA::PA>("PA")};
    return t;
  }
};

struct PakeB {
  std::string Rendezvous, PB, Pub;
  static const json::LenientMembers<PakeB>& Members() {
    static const json::LenientMembers<PakeB> t{json::Plain<&PakeB::Rendezvous>("Rendezvous"),
                                               json::Plain<&PakeB::PB>("PB"), json::Plain<&PakeB::Pub>("Pub")};
    return t;
  }
};

struct PakeConfirm {
  std::string Rendezvous, From, Mac;
  static const json::LenientMembers<PakeConfirm>& Members() {
    static const json::LenientMembers<PakeConfirm> t{json::Plain<&PakeConfirm::Rendezvous>("Rendezvous"),
                                                     json::Plain<&PakeConfirm::From>("From"),
                                                     json::Plain<&PakeConfirm::Mac>("Mac")};
    return t;
  }
};

struct PakePayload {
  std::string Rendezvous, From, Sealed;
  static const json::LenientMembers<PakePayload>& Members() {
    static const json::LenientMembers<PakePayload> t{json::Plain<&PakePayload::Rendezvous>("Rendezvous"),
                                                     json::Plain<&PakePayload::From>("From"),
                                                     json::Plain<&PakePayload::Sealed>("Sealed")};
    return t;
  }
};

// The device's payload: "accessCapability" (only when non-empty), "v" 1, "devicePub" (unpadded
// base64url) and "deviceLabel".
struct DevicePayload {
  std::string AccessCapability;
  std::int64_t V = 0;
  std::string DevicePub;
  std::string DeviceLabel;
  static const json::LenientMembers<DevicePayload>& Members() {
    using D = DevicePayload;
    static const json::LenientMembers<D> t{json::OmitEmpty<&D::AccessCapability>("accessCapability"),
                                           json::Plain<&D::V>("v"), json::Plain<&D::DevicePub>("devicePub"),
                                           json::Plain<&D::DeviceLabel>("deviceLabel")};
    return t;
  }
};

// The host payload of canonical host metadata: {"v":2,"hostId",...,"targets":[...]}.
Result<std::string> WriteHostPayload(const HostInfo& canonical);

// The device's strict reading: 1 to 4,096 bytes; well-formed strings; objects and arrays only at
// the two outer levels; unique names; exactly the six members, "v" written as 2; then the
// canonical metadata. Every failure is ErrPairingFailed.
Result<HostInfo> DecodeHostPayloadV2(std::string_view plaintext);

}  // namespace kiv::p2p::pairing

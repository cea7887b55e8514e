// Targets: where a connection goes, and the resources brokers offer.
//
// Each record lists its members once, in the table of its Members() (target.cc), in writing order.
// Three-state members are json::Field: absent, explicit null or a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients/profile/scalars.h"

namespace kiv::clients::profile {

const Error& ErrUnknownTarget();  // "unknown Target branch"
const Error& ErrInvalidTarget();  // "invalid Target union"
const Error& ErrUnknownSafeTarget();  // "unknown SafeTarget branch"
const Error& ErrInvalidSafeTarget();  // "invalid SafeTarget union"
const Error& ErrInvalidBrokerResource();  // "invalid BrokerResource union"
const Error& ErrUnknownProxmoxResource();  // "unknown ProxmoxResource branch"
const Error& ErrInvalidProxmoxResource();  // "invalid ProxmoxResource union"

// A Proxmox guest ("type" "qemu" or "lxc").
struct ProxmoxVMResource {
  std::string Type;
  std::string Node;
  profile::NonNegativeInt Vmid = 0;
  bool operator==(const ProxmoxVMResource&) const = default;
  static const json::LenientMembers<ProxmoxVMResource>& Members();
};

// A Proxmox node ("type" "node").
struct ProxmoxNodeResource {
  std::string Type;
  std::string Node;
  bool operator==(const ProxmoxNodeResource&) const = default;
  static const json::LenientMembers<ProxmoxNodeResource>& Members();
};

// A Proxmox guest or node, by "type". A failed read leaves it as it was.
struct ProxmoxResource {
  Ref<ProxmoxVMResource> VM;
  Ref<ProxmoxNodeResource> Node;
  bool operator==(const ProxmoxResource&) const = default;
  static const json::LenientUnion<ProxmoxResource>& Union();
};

struct AvdResource {
  profile::Id WorkspaceId;
  profile::Id ResourceId;
  std::string Kind;
  std::string Alias;
  bool operator==(const AvdResource&) const = default;
  static const json::LenientMembers<AvdResource>& Members();
};

struct Windows365Resource {
  profile::Id CloudPcId;
  std::string Kind;
  bool operator==(const Windows365Resource&) const = default;
  static const json::LenientMembers<Windows365Resource>& Members();
};

// A broker's resource, by which member is present: "workspaceId" (AVD), then "cloudPcId"
// (Windows 365), else a Proxmox resource.
struct BrokerResource {
  Ref<ProxmoxResource> Proxmox;
  Ref<AvdResource> AVD;
  Ref<Windows365Resource> Windows365;
  bool operator==(const BrokerResource&) const = default;
  static const json::LenientUnion<BrokerResource>& Union();
};

// A direct network address.
struct DirectTarget {
  std::string KindValue;
  std::string Host;
  profile::Port Port = 0;
  bool operator==(const DirectTarget&) const = default;
  static const json::LenientMembers<DirectTarget>& Members();
};

// A device reached over the peer-to-peer link; "identity" is local only.
struct RuriTarget {
  std::string KindValue;
  profile::Id DeviceID;
  profile::ProtocolTag Tag;
  Field<bool> LanFirst;
  Field<OpaqueObject> Identity;
  bool operator==(const RuriTarget&) const = default;
  static const json::LenientMembers<RuriTarget>& Members();
};

// A link target without its local identity.
struct SafeRuriTarget {
  std::string KindValue;
  profile::Id DeviceID;
  profile::ProtocolTag Tag;
  Field<bool> LanFirst;
  bool operator==(const SafeRuriTarget&) const = default;
  static const json::LenientMembers<SafeRuriTarget>& Members();
};

// A resource a broker offers.
struct BrokerTarget {
  std::string KindValue;
  profile::Id BrokerID;
  BrokerResource Resource;
  bool operator==(const BrokerTarget&) const = default;
  static const json::LenientMembers<BrokerTarget>& Members();
};

// Where a connection goes, by "kind".
struct Target {
  Ref<DirectTarget> Direct;
  Ref<RuriTarget> Ruri;
  Ref<BrokerTarget> Broker;
  // "direct", "ruri" or "broker" by the first branch set; "" when none is.
  std::string Kind() const;
  bool operator==(const Target&) const = default;
  static const json::LenientUnion<Target>& Union();
};

// The safe form of a target: a link target carries no identity.
struct SafeTarget {
  Ref<DirectTarget> Direct;
  Ref<SafeRuriTarget> Ruri;
  Ref<BrokerTarget> Broker;
  std::string Kind() const;
  bool operator==(const SafeTarget&) const = default;
  static const json::LenientUnion<SafeTarget>& Union();
};

}  // namespace kiv::clients::profile

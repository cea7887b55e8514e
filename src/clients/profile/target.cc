#include "clients/profile/target.h"

namespace kiv::clients::profile {

const Error& ErrUnknownTarget() {
  static const Error e = Error::New("unknown Target branch");
  return e;
}
const Error& ErrInvalidTarget() {
  static const Error e = Error::New("invalid Target union");
  return e;
}
const Error& ErrUnknownSafeTarget() {
  static const Error e = Error::New("unknown SafeTarget branch");
  return e;
}
const Error& ErrInvalidSafeTarget() {
  static const Error e = Error::New("invalid SafeTarget union");
  return e;
}
const Error& ErrInvalidBrokerResource() {
  static const Error e = Error::New("invalid BrokerResource union");
  return e;
}
const Error& ErrUnknownProxmoxResource() {
  static const Error e = Error::New("unknown ProxmoxResource branch");
  return e;
}
const Error& ErrInvalidProxmoxResource() {
  static const Error e = Error::New("invalid ProxmoxResource union");
  return e;
}

namespace {
// Picks the branch by the members present, whatever their values.
std::size_t SelectBrokerResource(const json::LenientValue& in) {
  json::LenientValue found;
  if (json::internal::FindExact(in, "workspaceId", &found)) return 1;
  if (json::internal::FindExact(in, "cloudPcId", &found)) return 2;
  return 0;
}
template <class T>
std::string KindOf(const T& t) {
  if (t.Direct) return "direct";
  if (t.Ruri) return "ruri";
  if (t.Broker) return "broker";
  return "";
}
}  // namespace

std::string Target::Kind() const { return KindOf(*this); }
std::string SafeTarget::Kind() const { return KindOf(*this); }

const json::LenientMembers<ProxmoxVMResource>& ProxmoxVMResource::Members() {
  static const json::LenientMembers<ProxmoxVMResource> t{
      json::Plain<&ProxmoxVMResource::Type>("type"),
      json::Plain<&ProxmoxVMResource::Node>("node"),
      json::Plain<&ProxmoxVMResource::Vmid>("vmid"),
  };
  return t;
}

const json::LenientMembers<ProxmoxNodeResource>& ProxmoxNodeResource::Members() {
  static const json::LenientMembers<ProxmoxNodeResource> t{
      json::Plain<&ProxmoxNodeResource::Type>("type"),
      json::Plain<&ProxmoxNodeResource::Node>("node"),
  };
  return t;
}

const json::LenientUnion<ProxmoxResource>& ProxmoxResource::Union() {
  static const json::LenientUnion<ProxmoxResource> u{
      "type",
      {
          json::Branch<&ProxmoxResource::VM>("qemu"),
          json::AlsoBranch<&ProxmoxResource::VM>("lxc"),
          json::Branch<&ProxmoxResource::Node>("node"),
      },
      ErrUnknownProxmoxResource,
      ErrInvalidProxmoxResource,
      nullptr,
      nullptr,
      false,
      false,
      true,
  };
  return u;
}

const json::LenientMembers<AvdResource>& AvdResource::Members() {
  static const json::LenientMembers<AvdResource> t{
      json::Plain<&AvdResource::WorkspaceId>("workspaceId"),
      json::Plain<&AvdResource::ResourceId>("resourceId"),
      json::Plain<&AvdResource::Kind>("kind"),
      json::Plain<&AvdResource::Alias>("alias"),
  };
  return t;
}

const json::LenientMembers<Windows365Resource>& Windows365Resource::Members() {
  static const json::LenientMembers<Windows365Resource> t{
      json::Plain<&Windows365Resource::CloudPcId>("cloudPcId"),
      json::Plain<&Windows365Resource::Kind>("kind"),
  };
  return t;
}

const json::LenientUnion<BrokerResource>& BrokerResource::Union() {
  static const json::LenientUnion<BrokerResource> u{
      "",
      {
          json::Branch<&BrokerResource::Proxmox>(""),
          json::Branch<&BrokerResource::AVD>(""),
          json::Branch<&BrokerResource::Windows365>(""),
      },
      nullptr,
      ErrInvalidBrokerResource,
      nullptr,
      SelectBrokerResource,
      false,
      false,
  };
  return u;
}

const json::LenientMembers<DirectTarget>& DirectTarget::Members() {
  static const json::LenientMembers<DirectTarget> t{
      json::Plain<&DirectTarget::KindValue>("kind"),
      json::Plain<&DirectTarget::Host>("host"),
      json::Plain<&DirectTarget::Port>("port"),
  };
  return t;
}

const json::LenientMembers<RuriTarget>& RuriTarget::Members() {
  static const json::LenientMembers<RuriTarget> t{
      json::Plain<&RuriTarget::KindValue>("kind"),
      json::Plain<&RuriTarget::DeviceID>("deviceId"),
      json::Plain<&RuriTarget::Tag>("tag"),
      json::ThreeState<&RuriTarget::LanFirst>("lanFirst"),
      json::ThreeState<&RuriTarget::Identity>("identity"),
  };
  return t;
}

const json::LenientMembers<SafeRuriTarget>& SafeRuriTarget::Members() {
  static const json::LenientMembers<SafeRuriTarget> t{
      json::Plain<&SafeRuriTarget::KindValue>("kind"),
      json::Plain<&SafeRuriTarget::DeviceID>("deviceId"),
      json::Plain<&SafeRuriTarget::Tag>("tag"),
      json::ThreeState<&SafeRuriTarget::LanFirst>("lanFirst"),
  };
  return t;
}

const json::LenientMembers<BrokerTarget>& BrokerTarget::Members() {
  static const json::LenientMembers<BrokerTarget> t{
      json::Plain<&BrokerTarget::KindValue>("kind"),
      json::Plain<&BrokerTarget::BrokerID>("brokerId"),
      json::Plain<&BrokerTarget::Resource>("resource"),
  };
  return t;
}

const json::LenientUnion<Target>& Target::Union() {
  static const json::LenientUnion<Target> u{
      "kind",
      {
          json::Branch<&Target::Direct>("direct"),
          json::Branch<&Target::Ruri>("ruri"),
          json::Branch<&Target::Broker>("broker"),
      },
      ErrUnknownTarget,
      ErrInvalidTarget,
      nullptr,
  };
  return u;
}

const json::LenientUnion<SafeTarget>& SafeTarget::Union() {
  static const json::LenientUnion<SafeTarget> u{
      "kind",
      {
          json::Branch<&SafeTarget::Direct>("direct"),
          json::Branch<&SafeTarget::Ruri>("ruri"),
          json::Branch<&SafeTarget::Broker>("broker"),
      },
      ErrUnknownSafeTarget,
      ErrInvalidSafeTarget,
      nullptr,
  };
  return u;
}

}  // namespace kiv::clients::profile

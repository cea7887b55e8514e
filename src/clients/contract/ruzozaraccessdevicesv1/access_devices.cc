#include "clients/contract/ruzozaraccessdevicesv1/access_devices.h"

namespace kiv::clients::contract::ruzozaraccessdevicesv1 {
namespace {

namespace validation = kiv::contract::validation;
using ruzozarpairingv1::LenientTable;
using ruzozarpairingv1::RoutedIn;
using ruzozarpairingv1::RunLinkCheck;

Result<Command> Decode(std::string_view raw) { return ruzozarpairingv1::DecodeLinkCommand<Command>(raw); }

}  // namespace

std::vector<Method> Methods() {
  return {
      {0xC3070081, "ListRuzOzarAccessDevices", "ruzozar.access-devices.list", "ipc.ruzozar-access-devices.list"},
      {0xC3070082, "RefreshRuzOzarAccessDevices", "ruzozar.access-devices.refresh",
       "ipc.ruzozar-access-devices.refresh"},
      {0xC3070083, "RevokeThisRuzOzarDevice", "ruzozar.access-devices.revokeThis",
       "ipc.ruzozar-access-devices.revokeThis"},
      {0xC3070084, "RuzOzarAccessDevicesStatus", "ruzozar.access-devices.status", "ipc.ruzozar-access-devices.status"},
      {0xC3070085, "CancelRuzOzarAccessDevices", "ruzozar.access-devices.cancel", "ipc.ruzozar-access-devices.cancel"},
  };
}

const json::Table<Request>& Request::JsonTable() {
  using M = Request;
  static const auto table = LenientTable<M>({json::Optional("contextGeneration", &M::ContextGeneration),
                                        json::Optional("requestNonce", &M::RequestNonce),
                                        json::Optional("operation", &M::Operation),
                                        json::Optional("computerId", &M::ComputerID, json::kOmitEmpty),
                                        json::Optional("ruriRef", &M::RuriRef, json::kOmitEmpty),
                                        json::Optional("page", &M::Page, json::kOmitEmpty)});
  return table;
}

const json::Table<Row>& Row::JsonTable() {
  using M = Row;
  static const auto table = LenientTable<M>({json::Optional("deviceId", &M::DeviceID),
                                        json::Optional("enrollmentId", &M::EnrollmentID),
                                        json::Optional("fingerprint", &M::Fingerprint), json::Optional("label", &M::Label),
                                        json::Optional("enrolledAt", &M::EnrolledAt), json::Optional("state", &M::State),
                                        json::Optional("currentDevice", &M::CurrentDevice),
                                        json::Optional("pendingSync", &M::PendingSync)});
  return table;
}

const json::Table<StatusRecord>& StatusRecord::JsonTable() {
  using M = StatusRecord;
  static const auto table = LenientTable<M>(
      {json::Optional("protectionMechanism", &M::ProtectionMechanism, json::kOmitEmpty),
       json::Optional("operation", &M::Operation), json::Optional("ruriRef", &M::RuriRef, json::kOmitEmpty),
       json::Optional("state", &M::State), json::Optional("hostName", &M::HostName),
       json::Optional("fingerprint", &M::Fingerprint), json::Optional("canRevoke", &M::CanRevoke),
       json::Optional("rows", &M::Rows), json::Optional("page", &M::Page), json::Optional("total", &M::Total),
       json::Optional("pendingSync", &M::PendingSync)});
  return table;
}

const json::Table<Snapshot>& Snapshot::JsonTable() {
  using M = Snapshot;
  static const auto table = LenientTable<M>({json::Optional("watermark", &M::Watermark),
                                        json::Optional("subscriptionGeneration", &M::SubscriptionGeneration),
                                        json::Optional("record", &M::Record)});
  return table;
}

validation::Result CheckCommand(std::string_view raw, std::string_view operation) {
  auto command = Decode(raw);
  if (!command) return validation::Invalid("PAIRING_COMMAND");
  if (!RoutedIn(Methods(), command->Command, operation)) return validation::Invalid("PAIRING_ROUTE");
  return validation::Valid();
}

Result<Command> ValidateCommand(ByteView raw, std::string_view operation, const Context& authenticated,
                                const Context& expected) {
  const std::string op(operation);
  return RunLinkCheck<Command>(
      raw, kCommandEntry, operation, ruzozarpairingv1::kCommandDepth, {}, authenticated, expected,
      [op](std::string_view bytes) { return CheckCommand(bytes, op); }, Decode);
}

Result<Bytes> ValidateSafe(ByteView raw, std::string_view entry, const Context& authenticated, const Context& expected) {
  return ruzozarpairingv1::ValidateSafeAt(raw, entry, kReplyEntry, "ipc.ruzozar-access-devices.reply", kStatusEntry,
                                          "ipc.ruzozar-access-devices.snapshot", authenticated, expected);
}

}  // namespace kiv::clients::contract::ruzozaraccessdevicesv1

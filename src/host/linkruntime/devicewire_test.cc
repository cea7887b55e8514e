// The device request and response of the Import pipe's device action, against bytes an
// independent Python writer produced: the checked-in files, the writer run again, the decoder and
// the encoder all agree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes/bytes.h"
#include "base/json/record.h"
#include "host/authority/deps.h"
#include "host/machineservice/strictjson.h"
#include "host/linkruntime/deviceconnection.h"

namespace kiv::host::linkruntime {
namespace {

namespace ha = host::authority;
namespace hm = host::machineservice;

const std::string kRequestId = "00112233445566778899aabbccddeeff";
const std::string kPrincipal = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr uint64_t kBig = 9007199254740993ull;  // 2^53 + 1

std::string Rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const std::string kDevA = Rep("0f", 32);
const std::string kDevB = Rep("a1", 31) + "b2";
const std::string kDevC = Rep("fe", 32);

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ha::DeviceCommand Command(uint64_t generation, std::string action) {
  ha::DeviceCommand c;
  c.Generation = generation;
  c.RequestId = kRequestId;
  c.Action = std::move(action);
  return c;
}

DeviceRequest Request(ha::DeviceCommand c) {
  DeviceRequest r;
  r.v = 2;
  r.command = std::move(c);
  return r;
}

ha::AccessDeviceView View(const std::string& id, std::string enrollment, std::string label,
                          std::optional<std::string> enrolled_at, std::string state, bool pending, bool can_remove) {
  ha::AccessDeviceView v;
  v.principal = kPrincipal;
  v.device_id = id;
  v.fingerprint = id;
  v.enrollment_id = std::move(enrollment);
  v.label = std::move(label);
  v.enrolled_at = std::move(enrolled_at);
  v.state = std::move(state);
  v.pending_sync = pending;
  v.can_remove = can_remove;
  return v;
}

DeviceResponse Response(uint64_t generation, ha::DeviceResult result) {
  DeviceResponse r;
  r.v = 2;
  r.generation = generation;
  r.result = std::move(result);
  r.result.RequestId = kRequestId;
  return r;
}

std::string RunOracle() {
  std::string dir = (std::filesystem::temp_directory_path() / "kiv-devicewire-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return {};
  const std::string cmd = "python3 '" + std::string(KIV_TESTDATA) + "/device_wire_oracle.py' '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "the oracle failed";
  return dir;
}

template <typename T>
void CheckGolden(const std::string& oracle_dir, const std::string& name, const T& expected) {
  SCOPED_TRACE(name);
  const std::string golden = Slurp(std::string(KIV_TESTDATA) + "/" + name);
  ASSERT_FALSE(golden.empty());
  // The checked-in bytes are what the writer makes today.
  EXPECT_EQ(Slurp(oracle_dir + "/" + name), golden);
  // Encoding gives the bytes; the pipe's strict decoder gives the record back.
  EXPECT_EQ(json::EncodeRecord(expected, json::WriteOptions{}), golden);
  T decoded;
  Status s = hm::StrictJSON(AsBytes(golden), decoded, kDeviceRequestLimit);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(json::EncodeRecord(decoded, json::WriteOptions{}), golden);
  EXPECT_EQ(decoded.v, expected.v);
  if constexpr (std::is_same_v<T, DeviceRequest>) {
    EXPECT_EQ(decoded.command, expected.command);
    EXPECT_TRUE(ha::ValidateDeviceCommand(decoded.command));
  } else {
    EXPECT_EQ(decoded.generation, expected.generation);
    EXPECT_EQ(decoded.result, expected.result);
    EXPECT_TRUE(ha::ValidateDeviceResult(decoded.result));
  }
}

TEST(DeviceWireTest, RequestsMatchTheGoldenBytesBothWays) {
  const std::string dir = RunOracle();
  ASSERT_FALSE(dir.empty());
  ha::DeviceCommand list = Command(7, "list");
  list.Cursor = kDevA;
  ha::DeviceCommand remove = Command(kBig, "remove");
  remove.Principal = kPrincipal;
  remove.DeviceId = kDevB;
  remove.EnrollmentId = "enr_01-Kx9mQ4vR7tZ2";
  remove.ConfirmFingerprint = kDevB;
  CheckGolden(dir, "device-request-list.json", Request(list));
  CheckGolden(dir, "device-request-remove.json", Request(remove));
  CheckGolden(dir, "device-request-repair.json", Request(Command(1, "repair")));
  std::filesystem::remove_all(dir);
}

TEST(DeviceWireTest, ResponsesMatchTheGoldenBytesBothWays) {
  const std::string dir = RunOracle();
  ASSERT_FALSE(dir.empty());
  ha::DeviceResult listed;
  listed.Devices = {View(kDevB, "enr_01-Kx9mQ4vR7tZ2", "B\xc3\xbcro <laptop> & \"dock\"", "2026-03-01T09:30:00Z", "active",
                         false, true),
                    View(kDevC, "enr-02_pending", "\xe6\x89\x8b\xe6\x9c\xba \xe2\x80\xa8 phone", std::nullopt,
                         "pending", true, false)};
  listed.Cursor = kDevC;
  listed.More = true;
  ha::DeviceResult removed;  // no devices: an empty list, never null
  removed.LocalCompleted = true;
  removed.PendingFleetSync = true;
  ha::DeviceResult pending;
  pending.LocalCompleted = true;
  pending.Error = "sync-pending";
  CheckGolden(dir, "device-response-list.json", Response(7, listed));
  CheckGolden(dir, "device-response-remove.json", Response(kBig, removed));
  CheckGolden(dir, "device-response-sync-pending.json", Response(1, pending));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::host::linkruntime

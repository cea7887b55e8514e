#include "clients/vault/devicekey/devicekey.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::clients::vault::devicekey {
namespace {

DeviceKeyProperties Dpapi() {
  DeviceKeyProperties p;
  p.Purpose = std::string(kDeviceKeyPurpose);
  p.Mechanism = "windows-dpapi";
  p.UserScoped = p.Available = p.LocalOnly = p.NonSynchronizing = true;
  return p;
}

DeviceKeyProperties Tpm() {
  DeviceKeyProperties p = Dpapi();
  p.Mechanism = "windows-tpm";
  p.HardwareBacked = p.DeviceOnly = p.NonBackup = true;
  return p;
}

struct Root {
  Secret key = Secret(Bytes(32, std::byte{9}));
  DeviceKeyProperties properties = Dpapi();
  std::size_t size = 32;
  int calls = 0;
  std::function<void()> on_call;
  DeviceWrappingRoot Function() {
    return [this](const Context&, bool) {
      ++calls;
      if (on_call) on_call();
      return RootReport{Secret(key.View().first(std::min(size, key.size()))), properties, std::nullopt};
    };
  }
};

TEST(DeviceKey, QualificationTable) {
  struct Case {
    const char* name;
    std::function<void(DeviceKeyProperties&)> change;
    bool qualified;
  };
  const Case cases[] = {
      {"dpapi", [](DeviceKeyProperties&) {}, true},
      {"dpapi hardware", [](DeviceKeyProperties& p) { p.HardwareBacked = true; }, false},
      {"tpm without non-backup",
       [](DeviceKeyProperties& p) {
         p.Mechanism = "windows-tpm";
         p.HardwareBacked = p.DeviceOnly = true;
       },
       false},
      {"tpm",
       [](DeviceKeyProperties& p) {
         p.Mechanism = "windows-tpm";
         p.HardwareBacked = p.DeviceOnly = p.NonBackup = true;
       },
       true},
      {"empty mechanism, device only",
       [](DeviceKeyProperties& p) {
         p.Mechanism.clear();
         p.UserScoped = false;
         p.HardwareBacked = true;
         p.DeviceOnly = p.NonBackup = true;
       },
       true},
      {"empty mechanism without non-backup",
       [](DeviceKeyProperties& p) {
         p.Mechanism.clear();
         p.DeviceOnly = true;
       },
       false},
      {"other mechanism", [](DeviceKeyProperties& p) { p.Mechanism = "x"; }, false},
      {"unavailable", [](DeviceKeyProperties& p) { p.Available = false; }, false},
      {"other purpose", [](DeviceKeyProperties& p) { p.Purpose = "x"; }, false},
      {"synchronizing", [](DeviceKeyProperties& p) { p.NonSynchronizing = false; }, false},
  };
  for (const Case& c : cases) {
    DeviceKeyProperties p = Dpapi();
    c.change(p);
    EXPECT_EQ(p.Qualified(), c.qualified) << c.name;
  }
  DeviceKeyProperties empty = Dpapi();
  empty.Mechanism.clear();
  EXPECT_EQ(empty.Label(), "");
  EXPECT_EQ(Dpapi().Label().size(), 65u);
}

TEST(DeviceKey, WrapBindsTheBindingAndRefusesWhatDoesNotQualify) {
  Root root;
  Result<std::unique_ptr<DeviceKeyProtection>> protection = NewBlobDeviceKeyProtection(root.Function());
  ASSERT_TRUE(protection);
  EXPECT_EQ(fmt::format("{}", **protection), "DeviceKeyProtection{redacted}");
  EXPECT_FALSE(NewBlobDeviceKeyProtection(nullptr));
  Context ctx = Context::Background();
  Secret seed = Secret::Random(32);
  Result<Bytes> wrapped = WrapDeviceSeed(ctx, protection->get(), seed, AsBytes("binding"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 60u);
  Result<Secret> back = UnwrapDeviceSeed(ctx, protection->get(), *wrapped, AsBytes("binding"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == seed);
  EXPECT_FALSE(UnwrapDeviceSeed(ctx, protection->get(), *wrapped, AsBytes("bindinh")));
  for (std::size_t i = 0; i < wrapped->size(); ++i) {
    Bytes bad = *wrapped;
    bad[i] ^= std::byte{1};
    Result<Secret> r = UnwrapDeviceSeed(ctx, protection->get(), bad, AsBytes("binding"));
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(Is(r.error(), ErrUnavailable()));
  }
  // Refused before the protection is touched.
  int calls = root.calls;
  EXPECT_FALSE(WrapDeviceSeed(ctx, protection->get(), Secret::Random(31), AsBytes("b")));
  EXPECT_FALSE(WrapDeviceSeed(ctx, protection->get(), Secret::Random(33), AsBytes("b")));
  EXPECT_FALSE(WrapDeviceSeed(ctx, protection->get(), seed, {}));
  EXPECT_EQ(root.calls, calls);
  // A 16-byte root fails every wrap and unwrap while inspection still qualifies.
  root.size = 16;
  EXPECT_TRUE((*protection)->Inspect(ctx).properties.Qualified());
  EXPECT_FALSE(WrapDeviceSeed(ctx, protection->get(), seed, AsBytes("binding")));
  EXPECT_FALSE(UnwrapDeviceSeed(ctx, protection->get(), *wrapped, AsBytes("binding")));
  root.size = 32;
  // Properties that stop qualifying during the wrap make its result unusable.
  root.on_call = [&] {
    if (root.calls == 2) root.properties.Available = false;
  };
  root.calls = 0;
  EXPECT_FALSE(WrapDeviceSeed(ctx, protection->get(), seed, AsBytes("binding")));
  root.properties = Dpapi();
  // A context cancelled while the protection wraps.
  auto [cancellable, cancel] = WithCancel(ctx);
  root.calls = 0;
  root.on_call = [&] {
    if (root.calls == 2) cancel();
  };
  EXPECT_FALSE(WrapDeviceSeed(cancellable, protection->get(), seed, AsBytes("binding")));
}

// The protection inspected before and after a wrap or unwrap must report the same properties:
// a root replaced meanwhile (from the wrap itself on, or only by the second inspection) refuses
// the result even when the new properties qualify too, stronger or weaker.
TEST(DeviceKey, PropertiesThatChangeDuringAWrapOrUnwrapRefuseTheResult) {
  struct Case {
    const char* name;
    DeviceKeyProperties first, then;
    int from_call;  // 2: the wrap or unwrap itself and the second inspection; 3: that inspection only
    bool accepted;
  };
  DeviceKeyProperties dpapi_device_only = Dpapi();
  dpapi_device_only.DeviceOnly = true;  // qualifies as DPAPI still, yet is not what was shown
  const Case cases[] = {
      {"unchanged TPM", Tpm(), Tpm(), 2, true},
      {"unchanged DPAPI", Dpapi(), Dpapi(), 2, true},
      {"TPM replaced by DPAPI during the operation", Tpm(), Dpapi(), 2, false},
      {"TPM replaced by DPAPI before the second inspection", Tpm(), Dpapi(), 3, false},
      {"DPAPI replaced by the TPM", Dpapi(), Tpm(), 2, false},
      {"DPAPI reporting another flag", Dpapi(), dpapi_device_only, 3, false},
  };
  const Context ctx = Context::Background();
  Secret seed = Secret::Random(32);
  for (const Case& c : cases) {
    for (bool unwrap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unwrap ? ", unwrap" : ", wrap"));
      ASSERT_TRUE(c.first.Qualified() && c.then.Qualified());
      Root root;
      root.properties = c.first;
      Result<std::unique_ptr<DeviceKeyProtection>> protection = NewBlobDeviceKeyProtection(root.Function());
      ASSERT_TRUE(protection);
      Result<Bytes> wrapped = WrapDeviceSeed(ctx, protection->get(), seed, AsBytes("binding"));
      ASSERT_TRUE(wrapped);
      root.calls = 0;
      root.on_call = [&] {
        if (root.calls == c.from_call) root.properties = c.then;
      };
      if (unwrap) {
        Result<Secret> back = UnwrapDeviceSeed(ctx, protection->get(), *wrapped, AsBytes("binding"));
        EXPECT_EQ(back.has_value(), c.accepted);
        if (back) {
          EXPECT_TRUE(*back == seed);
        } else {
          EXPECT_TRUE(Is(back.error(), ErrUnavailable()));
        }
      } else {
        Result<Bytes> again = WrapDeviceSeed(ctx, protection->get(), seed, AsBytes("binding"));
        EXPECT_EQ(again.has_value(), c.accepted);
        if (!again) {
          EXPECT_TRUE(Is(again.error(), ErrUnavailable()));
        }
      }
      EXPECT_EQ(root.calls, 3);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::vault::devicekey

// A device-library delete on real files: the client vault (credentials.vault) holding the link
// custody's paired host, and the device library (store-v3/device-library) under the same data
// root, whose compartment of the paired principal holds link profiles of that host.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountcomposition/device_delete.h"
#include "clients/accountgraph/devicegraph.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"
#include "clients/ruri/custody_testing.h"

namespace kiv::clients::accountcomposition::testing {

inline constexpr std::string_view kDeviceCredential = "dev-1";

// A link profile record of the device graph: provider and tag `tag` on the host's device id.
inline devicelibrary::SyncRecord LinkProfileRecord(const std::string& id, const std::string& device,
                                                   const std::string& tag, const std::string& credential) {
  std::string doc = R"({"id":")" + id + R"(","schemaVersion":1,"provider":")" + tag +
                    R"(","name":"N","folderId":null,"tags":[],"target":{"kind":"ruri","deviceId":")" + device +
                    R"(","tag":")" + tag + R"("},"promptPolicy":"ifMissing","templateId":null,"settings":{")" + tag +
                    R"(":{}},"session":{"reconnect":"off","onClose":"keep"},)"
                    R"("automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,)"
                    R"("updatedAt":"2026-03-01T09:15:00.250Z")";
  if (!credential.empty()) doc += R"(,"credential":{"credentialId":")" + credential + R"("})";
  doc += "}";
  std::string envelope = R"({"type":"profile","id":")" + id + R"(","revision":)" +
                         *json::EncodeCanonical(devicelibrary::testing::Rev()) + R"(,"deleted":false,"doc":)" + doc +
                         "}";
  Result<devicelibrary::SyncRecord> r = devicelibrary::DecodeDeviceRecord(envelope);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : devicelibrary::SyncRecord{};
}

// A profile of the paired principal's device compartment, as the editor shows it.
struct LinkProfile {
  std::string id;      // the record id
  std::string tag;     // "rdp" or "vnc"
  std::string credential;  // a credential record id bound to kDeviceCredential, or ""
  std::string device;  // the host's device id; the fixture's pin when empty
};

// Whether the process's device graph services (loaded once, at their first use, from what was
// installed by then) are the account graph's own adapter.
inline bool RunsOnTheDeviceGraphAdapter() {
  Result<const devicelibrary::DeviceGraphServices*> services = devicelibrary::deviceRelationshipInventory();
  return services && dynamic_cast<const accountgraph::DeviceGraphAdapter*>(*services) != nullptr;
}

// The deletes run on the adapter the program installs, which checks the library's references (a
// profile's credential by its record id) where the stand-in of the device-library tests checks
// none. It is installed and loaded before the first test; and the environment keeps these tests
// in an executable of their own, where no other test loads the stand-in first.
class DeviceGraphAdapterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    accountgraph::InstallDeviceGraphAdapter();
    if (!RunsOnTheDeviceGraphAdapter()) ADD_FAILURE() << "the process loaded other device graph services first";
  }
};
inline ::testing::Environment* const kDeviceGraphAdapter =
    ::testing::AddGlobalTestEnvironment(new DeviceGraphAdapterEnvironment);

class DeviceDeleteFixture : public ruri::testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(RunsOnTheDeviceGraphAdapter()) << "the process loaded other device graph services first";
    PutDeviceKey();
    pin_ = Enrolled();
    ASSERT_EQ(pin_.State, ruri::PinState::kServing);
    OpenRepository();
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  }
  void OpenRepository() {
    repo_.reset();
    Result<std::unique_ptr<devicelibrary::DeviceRepository>> repo =
        devicelibrary::OpenDeviceRepository(Context::Background(), dir_, devicelibrary::testing::FixedKey());
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = std::move(*repo);
  }

  // The paired principal's compartment with these profiles and credential c1 bound to dev-1.
  void Publish(const std::vector<LinkProfile>& profiles) {
    devicelibrary::DeviceCompartment c = devicelibrary::testing::GraphCompartment(f_.principal);
    bool credential = false;
    for (const LinkProfile& p : profiles) {
      // The profile names its credential by the record's id, as the stored graph does; the view
      // shows the credential's handle.
      devicelibrary::testing::AddRecord(
          c, LinkProfileRecord(p.id, p.device.empty() ? pin_.RuriRef : p.device, p.tag, p.credential));
      credential = credential || !p.credential.empty();
    }
    if (credential) {
      devicelibrary::testing::AddRecord(c, devicelibrary::testing::CredentialRecord("c1"));
      (*c.CredentialReferences.mutable_value())["c1"] = std::string(kDeviceCredential);
    }
    devicelibrary::testing::Rebuild(c);
    Status published = repo_->transactGuarded(Context::Background(), repo_->Snapshot()->Generation, true, nullptr,
                                              [&](devicelibrary::DeviceSnapshot& s) {
                                                (*s.Compartments.mutable_value())[f_.principal] = c;
                                                return Ok();
                                              });
    ASSERT_TRUE(published) << published.error().Text();
  }
  std::string Handle(const std::string& kind, const std::string& id) const {
    return "h-" + f_.principal + "-" + kind + "-" + id;
  }

  devicelibrary::DeviceEditor Editor(devicelibrary::DeviceRepository* repo = nullptr) {
    devicelibrary::DeviceEditor e;
    e.Repository = repo ? repo : repo_.get();
    e.Principal = f_.principal;
    e.Scope = std::string(devicelibrary::testing::kScope);
    e.Context = Context::Background();
    return e;
  }
  DeviceDeletePorts Ports(std::shared_ptr<ruri::VaultCustody> custody = nullptr,
                          desktopstate::Runtime* runtime = nullptr) {
    DeviceDeletePorts p;
    p.runtime = runtime ? runtime : runtime_.get();
    std::shared_ptr<ruri::VaultCustody> held = custody ? custody : custody_;
    p.capture_ruri_custody = [held] {
      DeviceDeletePorts::Capture c;
      c.custody = held;
      c.vault_unlocked = true;
      return c;
    };
    p.kick_purge = [this] { ++kicks_; };
    p.wait_purge = [this](const Context&, const std::string& profile) {
      waited_.push_back(profile);
      return purge_answer_;
    };
    return p;
  }
  std::uint64_t Generation() {
    Result<devicelibrary::DeviceLibraryView> v = Editor().Library();
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? v->Generation : 0;
  }
  bool HasProfile(const std::string& id) {
    Result<devicelibrary::DeviceLibraryView> v = Editor().Library();
    EXPECT_TRUE(v);
    return v && profileCredential(Handle("profile", id), v->Library).found;
  }
  bool PinKept() { return static_cast<bool>(custody_->RetainedPin(Context::Background(), f_.principal, pin_.RuriRef)); }
  std::size_t ForgetIntents() {
    Result<std::vector<ruri::LocalForgetIntent>> intents = custody_->LocalForgetIntents(Context::Background());
    EXPECT_TRUE(intents);
    return intents ? intents->size() : 0;
  }
  bool PurgeIntentFor(const std::string& id) {
    Result<std::vector<devicelibrary::DevicePurgeIntent>> intents = repo_->PurgeIntents(Context::Background());
    EXPECT_TRUE(intents);
    if (!intents) return false;
    for (const devicelibrary::DevicePurgeIntent& i : *intents) {
      if (i.ProfileHandle == Handle("profile", id) && i.DeviceCredentialID == kDeviceCredential) return true;
    }
    return false;
  }
  DeviceDeleteRequest Request(const std::string& id, const std::string& credential) {
    DeviceDeleteRequest r;
    r.document = desktopstate::NewDocument("doc", 1, nullptr);
    r.profile_id = Handle("profile", id);
    r.expected_credential = credential.empty() ? std::string() : Handle("credentialMetadata", credential);
    r.expected_revision = Generation();
    r.editor = Editor();
    return r;
  }

  ruri::HostPinRecord pin_;
  std::unique_ptr<devicelibrary::DeviceRepository> repo_;
  std::unique_ptr<desktopstate::Runtime> runtime_;
  int kicks_ = 0;
  std::vector<std::string> waited_;
  devicePurgeResult purge_answer_ = PurgeRemovedResult();
};

}  // namespace kiv::clients::accountcomposition::testing

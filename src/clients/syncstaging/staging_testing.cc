#include "clients/syncstaging/staging_testing.h"

#include <cstdlib>

#include "base/json/lenient.h"
#include "clients/devicelibrary/graph.h"

namespace kiv::clients::syncstaging::testing {

namespace dl = devicelibrary;

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendCanonicalString(out, text);
  return out;
}

SyncRecord Envelope(std::string_view kind, const std::string& id, const Revision& revision, const std::string& doc,
                    bool deleted) {
  std::string e = "{\"type\":\"" + std::string(kind) + "\",\"id\":" + Quoted(id) + ",\"revision\":";
  e += *json::EncodeCanonical(revision);
  e += deleted ? ",\"deleted\":true,\"doc\":null}" : ",\"deleted\":false,\"doc\":" + doc + "}";
  Result<SyncRecord> r = dl::DecodeDeviceRecord(e);
  if (!r) std::abort();
  return *r;
}

}  // namespace

SyncRecord Folder(const std::string& id, const std::string& name, const Revision& revision, const std::string& parent,
                  std::string updated) {
  if (updated.empty()) updated = revision.WallTime.empty() ? std::string(kCreated) : revision.WallTime;
  std::string doc = "{\"id\":" + Quoted(id) + ",\"name\":" + Quoted(name) + ",\"parentId\":" +
                    (parent.empty() ? std::string("null") : Quoted(parent)) + ",\"sort\":0,\"defaults\":{}," +
                    "\"createdAt\":\"" + std::string(kCreated) + "\",\"updatedAt\":\"" + updated + "\"}";
  return Envelope("folder", id, revision, doc, false);
}

SyncRecord FolderTombstone(const std::string& id, const Revision& revision) {
  return Envelope("folder", id, revision, "null", true);
}

SyncRecord CredentialTombstone(const std::string& id, const Revision& revision) {
  return Envelope("credentialMetadata", id, revision, "null", true);
}

SyncRecord Credential(const std::string& id, const Revision& revision, const std::string& kind) {
  std::string updated = revision.WallTime.empty() ? std::string(kCreated) : revision.WallTime;
  std::string doc = "{\"id\":" + Quoted(id) + ",\"name\":\"Work\",\"kind\":" + Quoted(kind) + ",\"updatedAt\":\"" +
                    updated + "\"}";
  return Envelope("credentialMetadata", id, revision, doc, false);
}

DeviceCandidate Candidate(const SyncRecord& record, const std::string& edited, std::uint64_t sequence,
                          std::optional<Revision> base) {
  DeviceCandidate n;
  n.Record = record;
  SetRecordRevision(n.Record, Revision{});
  n.EditedAt = edited;
  n.Sequence = sequence;
  if (base) n.BaseRevision.Set(*base);
  return n;
}

NativeBaselineInstall Head(const std::vector<SyncRecord>& records, std::uint64_t generation, std::uint64_t epoch) {
  SyncBlobV1 blob;
  blob.V = 1;
  blob.GeneratedAt = At();
  blob.DeviceID = "service";
  blob.LibraryVersion = 1;
  blob.Records = records;
  std::string text = *dl::EncodeDeviceJSON(blob);
  NativeBaselineInstall i;
  i.ETag = "e1";
  i.Generation = generation;
  i.ConfigEpoch = epoch;
  i.Body = Bytes(AsBytes(text).begin(), AsBytes(text).end());
  return i;
}

void MapOnly(DeviceCompartment& c, const std::string& kind, const std::string& id) {
  dl::DeviceMapping m;
  m.Identity = dl::DeviceIdentity{kind, id};
  m.Handle = "h-" + c.Principal + "-" + kind + "-" + id;
  m.Affiliation = c.Principal;
  c.Mappings.mutable_value()->push_back(std::move(m));
}

DeviceCompartment Account() {
  DeviceCompartment c = dl::testing::GraphCompartment(std::string(kAccountA));
  c.Stages.Set({});
  c.Holds.Set({});
  c.Conflicts.Set({});
  c.Recovery.Set({});
  return c;
}

void StagingTest::SetUp() {
  dl::testing::UseFakeGraphServices();
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root) << root.error().Text();
  root_.emplace(std::move(*root));
  data_ = root_->path() + "/data";
  Result<std::unique_ptr<dl::DeviceRepository>> repo = dl::OpenDeviceRepository(Context::Background(), data_, nullptr);
  ASSERT_TRUE(repo) << repo.error().Text();
  repo_ = std::move(*repo);
}

void StagingTest::Seed(DeviceCompartment c) {
  dl::testing::Rebuild(c);
  Status s = repo_->transactGuarded(Context::Background(), Generation(), true, nullptr, [&](DeviceSnapshot& next) {
    next.Sequence = std::max<std::uint64_t>(next.Sequence, 20);
    (*next.Compartments.mutable_value())[c.Principal] = c;
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
}

DeviceCompartment StagingTest::Get() {
  Result<DeviceSnapshot> s = repo_->Snapshot();
  if (!s) std::abort();
  return s->Compartments.value().at(std::string(kAccountA));
}

std::uint64_t StagingTest::Generation() {
  Result<DeviceSnapshot> s = repo_->Snapshot();
  if (!s) std::abort();
  return s->Generation;
}

Status StagingTest::Stage(DeviceTime now, std::string actor) {
  return stageDeviceCandidates(*repo_, Context::Background(), std::string(kAccountA), actor, 1, nullptr, now);
}

}  // namespace kiv::clients::syncstaging::testing

#include "clients/devicelibrary/invariants.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/crypto.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

enum class Want { kOk, kInvalid, kFull };

// An account compartment with a folder tree, a credential and a tag, and the signed-out one.
DeviceSnapshot Base() {
  UseFakeGraphServices();
  DeviceCompartment a = GraphCompartment(std::string(kAccountA));
  AddRecord(a, FolderRecord("f1"));
  AddRecord(a, FolderRecord("f2", "f1", "c1"));
  AddRecord(a, CredentialRecord("c1"));
  AddRecord(a, TagRecord("work"));
  (*a.CredentialReferences.mutable_value())["c1"] = "device-1";
  Rebuild(a);
  DeviceCompartment u = GraphCompartment("unassigned");
  AddRecord(u, FolderRecord("uf"));
  Rebuild(u);
  return SnapshotWith({a, u});
}

DeviceCompartment& A(DeviceSnapshot& s) { return s.Compartments.mutable_value()->at(std::string(kAccountA)); }
DeviceCompartment& U(DeviceSnapshot& s) { return s.Compartments.mutable_value()->at("unassigned"); }

void Check(const char* name, const std::function<void(DeviceSnapshot&)>& change, Want want) {
  DeviceSnapshot s = Base();
  change(s);
  Status got = validateDeviceSnapshot(s);
  if (want == Want::kOk) {
    EXPECT_TRUE(got) << name << ": " << got.error().Text();
  } else {
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(Is(got.error(), want == Want::kFull ? ErrFull() : ErrInvalidState())) << name << ": " << got.error().Text();
  }
}

TEST(DeviceInvariants, BasePasses) { Check("base", [](DeviceSnapshot&) {}, Want::kOk); }

TEST(DeviceInvariants, Header) {
  Check("schema 1", [](DeviceSnapshot& s) { s.Schema = 1; }, Want::kInvalid);
  Check("schema 3", [](DeviceSnapshot& s) { s.Schema = 3; }, Want::kInvalid);
  Check("compartments null", [](DeviceSnapshot& s) { s.Compartments.SetNull(); }, Want::kInvalid);
  Check("compartments empty", [](DeviceSnapshot& s) { s.Compartments.Set({}); }, Want::kOk);
  Check("sequence at the limit", [](DeviceSnapshot& s) { s.Sequence = kMaxCounter; }, Want::kOk);
  Check("sequence past the limit", [](DeviceSnapshot& s) { s.Sequence = kMaxCounter + 1; }, Want::kInvalid);
  Check("generation past the limit", [](DeviceSnapshot& s) { s.Generation = kMaxCounter + 1; }, Want::kInvalid);
  Check("stream migration present", [](DeviceSnapshot& s) { s.StreamMigration.Set(json::Raw{"{}"}); }, Want::kInvalid);
}

TEST(DeviceInvariants, CompartmentHeaderAndCursors) {
  Check("principal differs from key", [](DeviceSnapshot& s) { A(s).Principal = std::string(kAccountB); }, Want::kInvalid);
  Check("scope not hex64", [](DeviceSnapshot& s) { A(s).ScopeKey = "ABC"; }, Want::kInvalid);
  Check("stage cursor above sequence", [](DeviceSnapshot& s) { A(s).StageCursor = 11; }, Want::kInvalid);
  Check("resolved above stage cursor", [](DeviceSnapshot& s) { A(s).UploadResolvedCursor = 1; }, Want::kInvalid);
  Check("candidates null", [](DeviceSnapshot& s) { A(s).Candidates.SetNull(); }, Want::kInvalid);
  Check("dirty of 1025", [](DeviceSnapshot& s) { A(s).Dirty.Set(std::vector<DeviceIdentity>(1025, {"tag", "work"})); },
        Want::kInvalid);
  Check("dirty of 1024", [](DeviceSnapshot& s) { A(s).Dirty.Set(std::vector<DeviceIdentity>(1024, {"tag", "work"})); },
        Want::kOk);
  Check("import error of 257 bytes", [](DeviceSnapshot& s) { A(s).ImportError = std::string(257, 'x'); }, Want::kInvalid);
}

TEST(DeviceInvariants, Mappings) {
  Check("handle repeated across compartments",
        [](DeviceSnapshot& s) {
          U(s).Mappings.mutable_value()->at(0).Handle = A(s).Mappings.value().at(0).Handle;
          Rebuild(U(s));
        },
        Want::kInvalid);
  Check("account compartment holding an unassigned record",
        [](DeviceSnapshot& s) { A(s).Mappings.mutable_value()->at(0).Affiliation = "unassigned"; }, Want::kInvalid);
  Check("unassigned compartment holding an adopted record",
        [](DeviceSnapshot& s) { U(s).Mappings.mutable_value()->at(0).Affiliation = std::string(kAccountA); }, Want::kOk);
  Check("tag name of 64 characters",
        [](DeviceSnapshot& s) { A(s).Mappings.mutable_value()->at(3).TagName = std::string(63, 'x') + "\xc3\xa9"; }, Want::kOk);
  Check("tag name of 65 characters",
        [](DeviceSnapshot& s) { A(s).Mappings.mutable_value()->at(3).TagName = std::string(65, 'x'); }, Want::kInvalid);
  Check("profile mapping with a tag name",
        [](DeviceSnapshot& s) { A(s).Mappings.mutable_value()->at(0).TagName = "t"; }, Want::kInvalid);
  Check("created after the sequence",
        [](DeviceSnapshot& s) { A(s).Mappings.mutable_value()->at(0).CreatedSequence = 11; }, Want::kInvalid);
  Check("graph record not mapped", [](DeviceSnapshot& s) {
          A(s).Mappings.mutable_value()->pop_back();
          Rebuild(A(s));
        },
        Want::kInvalid);
  Check("identity mapped twice", [](DeviceSnapshot& s) {
          DeviceMapping again = A(s).Mappings.value().at(0);
          again.Handle = "other";
          A(s).Mappings.mutable_value()->push_back(again);
          Rebuild(A(s));
        },
        Want::kInvalid);
  Check("reverse mappings stale", [](DeviceSnapshot& s) { A(s).ReverseMappings.mutable_value()->begin()->second.ID = "x"; },
        Want::kInvalid);
}

TEST(DeviceInvariants, GraphAndEffectiveClosure) {
  Check("parent deleted", [](DeviceSnapshot& s) {
          devicePut(*A(s).Graph.mutable_value(), Tombstone("folder", "f1"));
          Rebuild(A(s));
        },
        Want::kInvalid);
  Check("folders parenting each other", [](DeviceSnapshot& s) {
          devicePut(*A(s).Graph.mutable_value(), FolderRecord("f1", "f2"));
          Rebuild(A(s));
        },
        Want::kInvalid);
  Check("a candidate deleting the referenced credential (placeholder)", [](DeviceSnapshot& s) {
          DeviceCandidate c;
          c.Sequence = 9;
          c.EditedAt = std::string(kTime);
          c.Record = Tombstone("credentialMetadata", "c1", Revision{});
          (*A(s).Candidates.mutable_value())[IdentityKey("credentialMetadata", "c1")] = c;
          Rebuild(A(s));
        },
        Want::kOk);
  Check("a candidate deleting the referenced folder", [](DeviceSnapshot& s) {
          DeviceCandidate c;
          c.Sequence = 9;
          c.EditedAt = std::string(kTime);
          c.Record = Tombstone("folder", "f1", Revision{});
          (*A(s).Candidates.mutable_value())[IdentityKey("folder", "f1")] = c;
          Rebuild(A(s));
        },
        Want::kInvalid);
}

TEST(DeviceInvariants, ReverseReferences) {
  Check("null while an effective graph exists", [](DeviceSnapshot& s) { A(s).ReverseReferences.SetNull(); }, Want::kInvalid);
  Check("{} when nothing is referred to", [](DeviceSnapshot& s) {
          U(s).ReverseReferences.Set({});
        },
        Want::kOk);
  Check("stale", [](DeviceSnapshot& s) { A(s).ReverseReferences.Set({}); }, Want::kInvalid);
  Check("referring record of another affiliation", [](DeviceSnapshot& s) {
          DeviceCompartment& u = U(s);
          AddRecord(u, CredentialRecord("uc"));
          AddRecord(u, FolderRecord("uf2", "", "uc"), std::string(kAccountA));
          Rebuild(u);
        },
        Want::kInvalid);
}

TEST(DeviceInvariants, CandidatesStagesConflicts) {
  auto candidate = [](DeviceSnapshot& s, std::string key, SyncRecord r, std::uint64_t seq) {
    DeviceCandidate c;
    c.Sequence = seq;
    c.EditedAt = std::string(kTime);
    c.Record = std::move(r);
    (*A(s).Candidates.mutable_value())[key] = c;
    Rebuild(A(s));
  };
  Check("candidate under its own key", [&](DeviceSnapshot& s) { candidate(s, IdentityKey("tag", "work"), TagRecord("work"), 3); },
        Want::kOk);
  Check("candidate under another record's key",
        [&](DeviceSnapshot& s) { candidate(s, IdentityKey("folder", "f1"), TagRecord("work"), 3); }, Want::kInvalid);
  Check("candidate of sequence 0", [&](DeviceSnapshot& s) { candidate(s, IdentityKey("tag", "work"), TagRecord("work"), 0); },
        Want::kInvalid);
  auto stage = [](DeviceSnapshot& s, std::uint64_t seq, std::uint64_t cursor) {
    DeviceStage st;
    st.Sequence = seq;
    st.Record = TagRecord("work");
    st.Actor = "actor-1";
    A(s).StageCursor = cursor;
    A(s).Stages.Set({{IdentityKey("tag", "work"), st}});
  };
  Check("stage within the cursor", [&](DeviceSnapshot& s) { stage(s, 4, 4); }, Want::kOk);
  Check("stage above the cursor", [&](DeviceSnapshot& s) { stage(s, 5, 4); }, Want::kInvalid);
  Check("stage digest of its candidate differs", [&](DeviceSnapshot& s) {
          candidate(s, IdentityKey("tag", "work"), TagRecord("work"), 4);
          stage(s, 4, 4);
          A(s).Stages.mutable_value()->begin()->second.SourceDigest = std::string(64, 'a');
        },
        Want::kInvalid);
  Check("stage digest of its candidate matches", [&](DeviceSnapshot& s) {
          candidate(s, IdentityKey("tag", "work"), TagRecord("work"), 4);
          stage(s, 4, 4);
          A(s).Stages.mutable_value()->begin()->second.SourceDigest =
              *digestDevice(A(s).Candidates.value().at(IdentityKey("tag", "work")));
        },
        Want::kOk);
  auto conflict = [](DeviceSnapshot& s, SyncRecord left, SyncRecord right) {
    A(s).Conflicts.Set({DeviceConflict{{"tag", "work"}, std::move(left), std::move(right)}});
  };
  SyncRecord never_issued = TagRecord("work");
  never_issued.Tag->Revision = Revision{};
  Check("conflict whose left side was never issued",
        [&](DeviceSnapshot& s) { conflict(s, never_issued, TagRecord("work")); }, Want::kOk);
  Check("conflict whose right side was never issued",
        [&](DeviceSnapshot& s) { conflict(s, TagRecord("work"), never_issued); }, Want::kInvalid);
}

TEST(DeviceInvariants, HoldsReferencesLinksImports) {
  Check("hold of 128 bytes", [](DeviceSnapshot& s) { A(s).Holds.Set({{IdentityKey("tag", "work"), std::string(128, 'h')}}); },
        Want::kOk);
  Check("hold of 129 bytes", [](DeviceSnapshot& s) { A(s).Holds.Set({{IdentityKey("tag", "work"), std::string(129, 'h')}}); },
        Want::kInvalid);
  Check("hold of an unmapped record", [](DeviceSnapshot& s) { A(s).Holds.Set({{IdentityKey("tag", "nope"), "x"}}); },
        Want::kInvalid);
  Check("credential reference of 256 bytes",
        [](DeviceSnapshot& s) { (*A(s).CredentialReferences.mutable_value())["c1"] = std::string(256, 'd'); }, Want::kInvalid);
  Check("credential reference of an unmapped credential",
        [](DeviceSnapshot& s) { (*A(s).CredentialReferences.mutable_value())["c9"] = "d"; }, Want::kInvalid);
  CloneRuri link;
  link.OperationID = "op";
  link.SourceScope = link.SourceDigest = link.DestinationDigest = std::string(64, 'b');
  link.DestinationScope = std::string(kScope);
  Check("clone link", [&](DeviceSnapshot& s) { A(s).CloneLinks.Set({link}); }, Want::kOk);
  Check("clone link repeated", [&](DeviceSnapshot& s) { A(s).CloneLinks.Set({link, link}); }, Want::kInvalid);
  Check("clone link to another scope", [&](DeviceSnapshot& s) {
          CloneRuri other = link;
          other.DestinationScope = std::string(64, 'c');
          A(s).CloneLinks.Set({other});
        },
        Want::kInvalid);
  DeviceImportReceipt receipt{"graph", std::string(64, 'b'), std::string(64, 'c'), 1, 11};
  Check("import after the sequence", [&](DeviceSnapshot& s) { A(s).Imports.Set({receipt}); }, Want::kInvalid);
  receipt.DestinationSequence = 10;
  Check("import", [&](DeviceSnapshot& s) { A(s).Imports.Set({receipt}); }, Want::kOk);
}

TEST(DeviceInvariants, AdoptionsAndAliases) {
  auto adoptions = [](std::vector<std::pair<std::string, std::uint64_t>> list) {
    return [list](DeviceSnapshot& s) {
      std::vector<DeviceAdoption> out;
      for (const auto& [p, t] : list) out.push_back(DeviceAdoption{p, t, false, false});
      s.Adoptions.Set(out);
    };
  };
  Check("5 then 5", adoptions({{std::string(kAccountA), 5}, {std::string(kAccountB), 5}}), Want::kOk);
  Check("5 then 4", adoptions({{std::string(kAccountA), 5}, {std::string(kAccountB), 4}}), Want::kInvalid);
  Check("unassigned adopting", adoptions({{"unassigned", 5}}), Want::kInvalid);
  Check("through after the sequence", adoptions({{std::string(kAccountA), 11}}), Want::kInvalid);
  auto alias = [](std::string affiliation) {
    return [affiliation](DeviceSnapshot& s) {
      U(s).Mappings.mutable_value()->at(0).Affiliation = affiliation;
      DeviceAlias a;
      a.SourceScope = std::string(kScope);
      a.Source = {"folder", "uf"};
      a.Principal = std::string(kAccountA);
      a.Destination = {"folder", "f1"};
      s.Aliases.Set({a});
    };
  };
  Check("alias of an adopted record", alias(std::string(kAccountA)), Want::kOk);
  Check("alias whose source belongs to another account", alias(std::string(kAccountB)), Want::kInvalid);
}

TEST(DeviceInvariants, CompartmentAboveFourMiBIsFull) {
  Check("incompressible handle",
        [](DeviceSnapshot& s) {
          Bytes random = crypto::RandomBytes(3u << 20);
          std::string handle;
          static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
          for (std::byte b : random) handle.push_back(kDigits[static_cast<unsigned>(b) & 63]);
          A(s).Mappings.mutable_value()->at(0).Handle = handle;
          Rebuild(A(s));
        },
        Want::kFull);
}

}  // namespace
}  // namespace kiv::clients::devicelibrary

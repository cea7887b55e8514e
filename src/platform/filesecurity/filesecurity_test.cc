#include "platform/filesecurity/filesecurity.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

IdentityConfig Ids() {
  IdentityConfig c;
  c.machine = {11, 22, 33};
  return c;
}

TEST(ParseSDDL, ReadsTheHostForms) {
  Result<SecurityDescriptor> sd = ParseSDDL("O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x00120089;;;BU)");
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_EQ(sd->owner, "S-1-5-18");
  EXPECT_EQ(sd->group, "S-1-5-18");
  EXPECT_TRUE(sd->dacl_present);
  EXPECT_TRUE(sd->dacl_protected);
  ASSERT_EQ(sd->dacl.size(), 3u);
  EXPECT_EQ(sd->dacl[0], (AccessEntry{kAceAccessAllowed, 20, "S-1-5-18", kAccessFileAll}));
  EXPECT_EQ(sd->dacl[1], (AccessEntry{kAceAccessAllowed, 24, "S-1-5-32-544", kAccessFileAll}));
  EXPECT_EQ(sd->dacl[2], (AccessEntry{kAceAccessAllowed, 24, "S-1-5-32-545", 0x00120089}));
}

TEST(ParseSDDL, RefusesOutsideTheSubset) {
  Result<SecurityDescriptor> inherit = ParseSDDL("O:SYG:SYD:P(A;OICI;FA;;;SY)(A;CI;FA;;;BA)");
  ASSERT_TRUE(inherit);
  EXPECT_EQ(inherit->dacl[0].flags, 3);
  EXPECT_EQ(inherit->dacl[1].flags, 2);
  for (const char* text : {"O:SYD:P(A;XX;FA;;;SY)", "O:XXG:SYD:P(A;;FA;;;SY)", "O:SYD:P(A;;FA;;SY)", "O:SYD:P(A;;FQ;;;SY)",
                           "O:SYD:P(AU;;FA;;;SY)", "O:SYD:P(A;;FA;;;SY", "O:SYD:P(A;;FA;;;SY)x"}) {
    EXPECT_FALSE(ParseSDDL(text)) << text;
  }
  Result<SecurityDescriptor> deny = ParseSDDL("O:SYD:P(D;;FA;;;BU)");
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->dacl[0].type, kAceAccessDenied);
}

TEST(ParseSDDL, SidLengthIsThatOfAWellFormedSid) {
  struct Case {
    const char* sid;
    size_t length;  // 0: not a SID
  } cases[] = {
      {"S-1-5-18", 12},
      {"S-1-5", 8},
      {"S-1-5-21-11-22-33-1000", 28},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 68},
      {"S-1-5-018", 12},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", 0},
      {"s-1-5-18", 0},
      {"S-2-5-18", 0},
      {"S-1-5-x", 0},
      // Empty numbers, a trailing dash and numbers past their widths are no SID either.
      {"S-1-5-", 0},
      {"S-1--", 0},
      {"S-1-5--18", 0},
      {"S-1-5-4294967296", 0},
      {"S-1-281474976710656-1", 0},
      {"S-1-5-99999999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SidLength(c.sid), c.length) << c.sid;
  EXPECT_TRUE(ParseSDDL("O:S-1-5-21-11-22-33-1000D:P(A;;FA;;;S-1-5-18)"));
  EXPECT_FALSE(ParseSDDL("O:S-1-5-D:P(A;;FA;;;SY)"));
  EXPECT_FALSE(ParseSDDL("O:SYD:P(A;;FA;;;S-1-5--18)"));
}

TEST(FileSecurity, SetAtCreationAndReadBack) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  IdentityConfig ids = Ids();
  struct Case {
    const char* sddl;
    mode_t mode;
    std::vector<AccessEntry> dacl;
  } cases[] = {
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", 0770,
       {{0, 20, "S-1-5-18", kAccessFileAll}, {0, 24, "S-1-5-32-544", 0x001201BF}}},
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x00120089;;;BU)", 0774,
       {{0, 20, "S-1-5-18", kAccessFileAll},
        {0, 24, "S-1-5-32-544", 0x001201BF},
        {0, 24, "S-1-5-32-545", kAccessFileGenericRead}}},
      // A named user keeps its own entry through the POSIX access list.
      {"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x00120089;;;S-1-5-21-11-22-33-4242)", 0740,
       {{0, 20, "S-1-5-18", kAccessFileAll}, {0, 36, "S-1-5-21-11-22-33-4242", kAccessFileGenericRead}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = root->path() + "/f" + std::to_string(n++);
    Result<SecurityDescriptor> sd = ParseSDDL(c.sddl);
    ASSERT_TRUE(sd);
    Result<durable::UniqueFd> fd = CreateFileWithSecurity(path, *sd, 0, ids);
    ASSERT_TRUE(fd) << fd.error().Text();
    struct stat st {};
    ASSERT_EQ(fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.sddl;
    Result<SecurityDescriptor> back = ReadSecurity(fd->get(), ids);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->owner, "S-1-5-18");
    EXPECT_EQ(back->group, "S-1-5-32-544");
    EXPECT_TRUE(back->dacl_present && back->dacl_protected);
    EXPECT_EQ(back->dacl, c.dacl) << c.sddl;
  }
}

TEST(FileSecurity, ServiceAccountsReadAsTheirServiceSid) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  IdentityConfig ids = Ids();
  ids.service_accounts[4001] = "RUZOzar";
  std::string sid = *ServiceSID("RUZOzar");
  Result<SecurityDescriptor> sd = ParseSDDL("O:" + sid + "G:SYD:P(A;;FA;;;" + sid + ")");
  ASSERT_TRUE(sd);
  Result<durable::UniqueFd> fd = CreateFileWithSecurity(root->path() + "/s", *sd, 0, ids);
  ASSERT_TRUE(fd) << fd.error().Text();
  struct stat st {};
  ASSERT_EQ(fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_uid, 4001u);
  Result<SecurityDescriptor> back = ReadSecurity(fd->get(), ids);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, sid);
  ASSERT_EQ(back->dacl.size(), 1u);
  EXPECT_EQ(back->dacl[0].sid, sid);
}

// A service's virtual account named as the group of what it owns takes that account's own group
// (its group id is its user id); any other user as a group has no POSIX form.
TEST(FileSecurity, AServiceAccountAsTheGroupIsThatAccountsOwnGroup) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  IdentityConfig ids = Ids();
  ids.service_accounts[4001] = "RUZOzar";
  const std::string sid = *ServiceSID("RUZOzar");
  for (bool folder : {false, true}) {
    const std::string path = root->path() + (folder ? "/d" : "/f");
    Result<SecurityDescriptor> sd = ParseSDDL("O:" + sid + "G:" + sid + "D:P(A;;FA;;;" + sid + ")");
    ASSERT_TRUE(sd);
    if (folder) {
      Status made = CreateFolderWithSecurity(path, *sd, ids);
      ASSERT_TRUE(made) << made.error().Text();
    } else {
      Result<durable::UniqueFd> fd = CreateFileWithSecurity(path, *sd, 0, ids);
      ASSERT_TRUE(fd) << fd.error().Text();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4001u) << path;
    EXPECT_EQ(st.st_gid, 4001u) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  Result<SecurityDescriptor> other = ParseSDDL("O:" + sid + "G:S-1-5-21-11-22-33-4242D:P(A;;FA;;;" + sid + ")");
  ASSERT_TRUE(other);
  EXPECT_FALSE(CreateFileWithSecurity(root->path() + "/u", *other, 0, ids));
  EXPECT_NE(access((root->path() + "/u").c_str(), F_OK), 0);
}

// A passage entry is search alone for one named user: it reads back as the passage of that SID,
// which WithoutPassage sets aside while it keeps every other entry; granting it twice changes
// nothing.
TEST(FileSecurity, APassageIsSearchAloneForOneUser) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  IdentityConfig ids = Ids();
  ids.service_accounts[4001] = "RUZOzar";
  ids.service_accounts[4002] = "KIVHostStreamWorker";
  const std::string owner = *ServiceSID("RUZOzar");
  const std::string worker = *ServiceSID("KIVHostStreamWorker");
  const std::string path = root->path() + "/d";
  Result<SecurityDescriptor> sd = ParseSDDL("O:" + owner + "G:" + owner + "D:P(A;;FA;;;" + owner + ")");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(CreateFolderWithSecurity(path, *sd, ids));
  durable::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  for (int round = 0; round < 2; ++round) {
    Status granted = GrantPassage(fd.get(), worker, ids);
    ASSERT_TRUE(granted) << granted.error().Text();
  }
  struct stat st {};
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u) << "the mask admits search alone";
  Result<SecurityDescriptor> back = ReadSecurity(fd.get(), ids);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->dacl.size(), 2u);
  EXPECT_EQ(back->dacl[0], (AccessEntry{kAceAccessAllowed, static_cast<uint16_t>(8 + SidLength(owner)), owner, kAccessFileAll}));
  EXPECT_EQ(back->dacl[1], PassageEntry(worker));
  EXPECT_TRUE(IsPassageEntry(back->dacl[1], worker));
  EXPECT_FALSE(IsPassageEntry(back->dacl[1], owner));
  EXPECT_EQ(WithoutPassage(*back, worker).dacl, std::vector<AccessEntry>{back->dacl[0]});
  EXPECT_EQ(WithoutPassage(*back, owner).dacl, back->dacl);
  // An entry of other rights is no passage.
  AccessEntry reads = PassageEntry(worker);
  reads.mask = 0x001200A9;
  EXPECT_FALSE(IsPassageEntry(reads, worker));
  AccessEntry inherited = PassageEntry(worker);
  inherited.flags = 2;
  EXPECT_FALSE(IsPassageEntry(inherited, worker));
}

TEST(FileSecurity, APassageIsRefusedWhereItWouldBeMoreOrForAnotherKind) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  IdentityConfig ids = Ids();
  ids.service_accounts[4001] = "RUZOzar";
  ids.service_accounts[4002] = "KIVHostStreamWorker";
  const std::string owner = *ServiceSID("RUZOzar");
  const std::string worker = *ServiceSID("KIVHostStreamWorker");
  struct Case {
    const char* what;
    std::string sid;
    const char* setup;  // run on the fresh folder (or file) at $F
    bool file = false;
  } cases[] = {
      {"the folder's owner", owner, "true"},
      {"SYSTEM", "S-1-5-18", "true"},
      {"a group", "S-1-5-21-11-22-33-2147487650", "true"},
      {"everyone", "S-1-1-0", "true"},
      {"an unknown SID", "S-1-5-21-9-9-9-4002", "true"},
      {"an account that may already list it", worker, "setfacl -m u:4002:rx $F"},
      {"a mask narrower than the list", worker, "setfacl -m u:4003:rwx $F && setfacl -m m::r $F"},
      {"a file", worker, "true", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root->path() + "/c" + std::to_string(n++);
    Result<SecurityDescriptor> sd = ParseSDDL("O:" + owner + "G:" + owner + "D:P(A;;FA;;;" + owner + ")");
    ASSERT_TRUE(sd);
    if (c.file) {
      ASSERT_TRUE(CreateFileWithSecurity(path, *sd, 0, ids));
    } else {
      ASSERT_TRUE(CreateFolderWithSecurity(path, *sd, ids));
    }
    ASSERT_EQ(std::system(("F=" + path + "; " + c.setup).c_str()), 0);
    durable::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    Result<SecurityDescriptor> before = ReadSecurity(fd.get(), ids);
    ASSERT_TRUE(before);
    EXPECT_FALSE(GrantPassage(fd.get(), c.sid, ids));
    Result<SecurityDescriptor> after = ReadSecurity(fd.get(), ids);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dacl, before->dacl) << "a refused passage changes nothing";
  }
}

// A folder's access list as the kernel holds it: each entry's permission bits by tag and
// qualifier (the qualifier 0 for the owner, owning group, mask and others).
using RawAcl = std::map<std::pair<acl_tag_t, uint32_t>, int>;
RawAcl ReadRawAcl(int fd) {
  RawAcl out;
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return out;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t set;
    acl_get_tag_type(entry, &tag);
    acl_get_permset(entry, &set);
    uint32_t who = 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(entry);
      who = *static_cast<uint32_t*>(q);
      acl_free(q);
    }
    out[{tag, who}] = (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
                      (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
  }
  acl_free(acl);
  return out;
}

// What each entry of the group class (named users and groups, the owning group) is granted once
// the mask applies.
std::map<std::pair<acl_tag_t, uint32_t>, int> Effective(const RawAcl& acl) {
  const auto mask = acl.find({ACL_MASK, 0});
  std::map<std::pair<acl_tag_t, uint32_t>, int> out;
  for (const auto& [key, perms] : acl) {
    if (key.first != ACL_USER && key.first != ACL_GROUP && key.first != ACL_GROUP_OBJ) continue;
    out[key] = mask == acl.end() ? perms : (perms & mask->second);
  }
  return out;
}

// Seeded random access lists: a grant is refused exactly where it would widen or change what
// anyone else is granted, or where the account already holds other rights; a refused grant
// changes nothing; a granted one adds search alone for that account and leaves every other
// entry, owner and others included, with exactly what it had. Withdrawing it takes that entry
// alone (an entry of other rights refuses) and gives back the list the grant found.
TEST(FileSecurity, APassageNeverChangesWhatAnyoneElseIsGranted) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  IdentityConfig ids = Ids();
  constexpr uint32_t kWorker = 4002;
  ids.service_accounts[kWorker] = "KIVHostStreamWorker";
  const std::string worker = *ServiceSID("KIVHostStreamWorker");
  const std::pair<acl_tag_t, uint32_t> worker_key{ACL_USER, kWorker};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto perms = [&] { return static_cast<int>(rng() % 8); };
    auto text = [](int p) {
      return std::string(p & 4 ? "r" : "-") + (p & 2 ? "w" : "-") + (p & 1 ? "x" : "-");
    };
    std::string list = "u::" + text(perms()) + ",g::" + text(perms()) + ",o::" + text(perms());
    bool named = false;
    for (uint32_t user : {kWorker, kWorker + 1, kWorker + 2}) {
      if (rng() % 2 == 0) continue;
      list += ",u:" + std::to_string(user) + ":" + text(perms());
      named = true;
    }
    for (uint32_t group : {5001u, 5002u}) {
      if (rng() % 3 != 0) continue;
      list += ",g:" + std::to_string(group) + ":" + text(perms());
      named = true;
    }
    const bool own_mask = named && rng() % 2 == 0;
    if (own_mask) list += ",m::" + text(perms());
    const std::string path = root->path() + "/p" + std::to_string(seed);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    durable::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    acl_t acl = acl_from_text(list.c_str());
    ASSERT_NE(acl, nullptr) << list;
    if (named && !own_mask) {
      ASSERT_EQ(acl_calc_mask(&acl), 0);
    }
    ASSERT_EQ(acl_set_fd(fd.get(), acl), 0) << list;
    acl_free(acl);
    const RawAcl before = ReadRawAcl(fd.get());
    ASSERT_FALSE(before.empty());
    SCOPED_TRACE(list);

    int group_class = 0;
    for (const auto& [key, p] : before) {
      if (key.first == ACL_USER || key.first == ACL_GROUP || key.first == ACL_GROUP_OBJ) group_class |= p;
    }
    const auto mask = before.find({ACL_MASK, 0});
    const auto held = before.find(worker_key);
    const bool may = held != before.end() ? held->second == 1 && mask != before.end() && (mask->second & 1) != 0
                                          : mask == before.end() || mask->second == group_class;

    EXPECT_EQ(static_cast<bool>(GrantPassage(fd.get(), worker, ids)), may);
    const RawAcl after = ReadRawAcl(fd.get());
    auto others = [&](const RawAcl& acl) {
      std::map<std::pair<acl_tag_t, uint32_t>, int> e = Effective(acl);
      e.erase(worker_key);
      return e;
    };
    if (!may) {
      EXPECT_EQ(after, before) << "a refused passage changes nothing";
      // Withdrawing takes a passage entry alone, whatever the mask, and refuses any other entry.
      const bool passes = held != before.end() && held->second == 1;
      EXPECT_EQ(static_cast<bool>(WithdrawPassage(fd.get(), worker, ids)), held == before.end() || passes);
      const RawAcl left = ReadRawAcl(fd.get());
      if (!passes) {
        EXPECT_EQ(left, before) << "a refused or empty withdrawal changes nothing";
      } else {
        EXPECT_FALSE(left.count(worker_key));
        EXPECT_EQ(others(left), others(before)) << "what the others are granted, once withdrawn";
      }
      continue;
    }
    ASSERT_TRUE(after.count(worker_key));
    EXPECT_EQ(after.at(worker_key), 1) << "search alone";
    EXPECT_EQ(Effective(after).at(worker_key), 1) << "and the mask lets it through";
    for (const auto& [key, p] : before) {
      if (key.first == ACL_MASK) continue;
      ASSERT_TRUE(after.count(key));
      EXPECT_EQ(after.at(key), p) << "entry " << key.first << ":" << key.second;
    }
    std::map<std::pair<acl_tag_t, uint32_t>, int> granted = Effective(after);
    granted.erase(worker_key);
    std::map<std::pair<acl_tag_t, uint32_t>, int> had = Effective(before);
    had.erase(worker_key);
    EXPECT_EQ(granted, had) << "what the others are granted";
    EXPECT_EQ(after.size(), before.size() + (held == before.end() ? 1u : 0u) + (mask == before.end() ? 1u : 0u));

    // Withdrawn, the list is the one before the grant; withdrawing again changes nothing.
    Status withdrawn = WithdrawPassage(fd.get(), worker, ids);
    ASSERT_TRUE(withdrawn) << withdrawn.error().Text();
    const RawAcl back = ReadRawAcl(fd.get());
    EXPECT_FALSE(back.count(worker_key));
    if (held == before.end()) {
      EXPECT_EQ(back, before) << "withdrawing restores the list";
    } else {
      EXPECT_EQ(others(back), others(before)) << "what the others are granted, once withdrawn";
    }
    ASSERT_TRUE(WithdrawPassage(fd.get(), worker, ids));
    EXPECT_EQ(ReadRawAcl(fd.get()), back);
  }
}

TEST(FileSecurity, CreationRefusesWhatPosixCannotHold) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  for (const char* text : {"O:SYG:SYD:P(D;;FA;;;BU)", "O:BAG:SYD:P(A;;FA;;;SY)", "O:SYG:SYD:P(A;;FA;;;S-1-5-21-9-9-9-1)"}) {
    Result<SecurityDescriptor> sd = ParseSDDL(text);
    ASSERT_TRUE(sd);
    std::string path = root->path() + "/x";
    Result<durable::UniqueFd> fd = CreateFileWithSecurity(path, *sd, 0, Ids());
    EXPECT_FALSE(fd) << text;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused creation leaves no file: " << text;
  }
  // An existing name is never reused.
  std::string path = root->path() + "/y";
  Result<SecurityDescriptor> sd = ParseSDDL("O:SYG:SYD:P(A;;FA;;;SY)");
  ASSERT_TRUE(CreateFileWithSecurity(path, *sd, 0, Ids()));
  EXPECT_FALSE(CreateFileWithSecurity(path, *sd, 0, Ids()));
}

TEST(FileSecurity, OtherOwnersReadAsTheirSids) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string path = root->path() + "/u";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 5000, 6000), 0);
  ASSERT_EQ(fchmod(fd, 0646), 0);
  Result<SecurityDescriptor> sd = ReadSecurity(fd, Ids());
  close(fd);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->owner, "S-1-5-21-11-22-33-5000");
  EXPECT_EQ(sd->group, "S-1-5-21-11-22-33-2147489648");
  ASSERT_EQ(sd->dacl.size(), 3u);
  EXPECT_EQ(sd->dacl[0].mask, kAccessFileGenericRead | kAccessFileGenericWrite | kAccessReadControl |
                                  kAccessWriteDAC | kAccessWriteOwner);
  EXPECT_EQ(sd->dacl[2].sid, "S-1-5-32-545");
  EXPECT_EQ(sd->dacl[2].mask, kAccessFileGenericRead | kAccessFileGenericWrite);
}

// A machine id that cannot be read or names no machine (systemd's "uninitialized" of a first boot,
// an empty, truncated or upper-case id) gives the default mapping no machine: accounts of this
// machine are neither resolved nor read under it, as a made-up machine would name other SIDs
// than the machine's own of the next start. The child sees its own /etc/machine-id through a
// private mount, and reads the default mapping for the first time under it.
TEST(FileSecurity, TheDefaultMappingRefusesAMachineIdThatNamesNoMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* id : {"uninitialized\n", "", "3d1219c7c4c5404aaa1f6d2a48adfd\n", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n"}) {
    SCOPED_TRACE(id);
    auto child = [id] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(20);
      char path[] = "/tmp/kiv.machine-id.XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0 || write(fd, id, strlen(id)) != static_cast<ssize_t>(strlen(id))) _exit(21);
      close(fd);
      if (mount(path, "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) _exit(22);
      const IdentityConfig& ids = DefaultFileIdentity();
      (void)umount("/etc/machine-id");
      unlink(path);
      // The SID a user of a default machine would have names no one.
      const std::string user = "S-1-5-21-0-0-0-4242";
      if (ResolveFileSID(ids, user)) _exit(1);
      Result<TempRoot> root = TempRoot::Make(false);
      if (!root) _exit(23);
      Result<SecurityDescriptor> sd = ParseSDDL("O:" + user + "G:BAD:P(A;;FA;;;" + user + ")");
      if (!sd) _exit(24);
      const std::string file = root->path() + "/f";
      Result<durable::UniqueFd> made = CreateFileWithSecurity(file, *sd);
      struct stat st {};
      if (made || lstat(file.c_str(), &st) == 0) _exit(2);
      int plain = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
      if (plain < 0) _exit(25);
      Result<SecurityDescriptor> read = ReadSecurity(plain);
      close(plain);
      if (read || !read.error().SameAs(ErrMachineUnknown())) _exit(3);
      // Well-known accounts do not depend on the machine.
      if (!ResolveFileSID(ids, "S-1-5-18")) _exit(4);
      _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
  // The machine's own id gives a mapping that reads.
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  int fd = open((root->path() + "/own").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  Result<SecurityDescriptor> own = ReadSecurity(fd);
  close(fd);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->owner, "S-1-5-18");
}

}  // namespace
}  // namespace kiv::platform

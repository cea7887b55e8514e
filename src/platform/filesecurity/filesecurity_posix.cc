#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/sid.h"

namespace kiv::platform {

std::optional<FilePrincipal> ResolveFileSID(const IdentityConfig& ids, std::string_view sid) {
  if (sid == kSystemSID) return FilePrincipal{FilePrincipal::kUser, 0};
  if (sid == kAdministratorsSID) return FilePrincipal{FilePrincipal::kGroup, 0};
  if (sid == kUsersSID || sid == kEveryoneSID) return FilePrincipal{FilePrincipal::kOther, 0};
  for (const auto& [uid, service] : ids.service_accounts) {
    if (Result<std::string> s = ServiceSID(service); s && *s == sid) return FilePrincipal{FilePrincipal::kUser, uid};
  }
  // A machine-scoped SID "S-1-5-21-<m1>-<m2>-<m3>-<rid>": numbers of at most 20 digits, leading
  // zeros allowed; a rid of 2^31 and above is a group.
  std::optional<ParsedSID> p = ParseSID(sid);
  if (!p || !p->upper || p->revision.text != "1" || p->authority.text != "5" || p->sub_authorities.size() != 5 ||
      p->sub_authorities[0].text != "21" || p->WidestNumber() > 20 || !ids.machine_known) {
    return std::nullopt;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (p->sub_authorities[1 + i].value != ids.machine[i]) return std::nullopt;
  }
  const SIDNumber& rid = p->sub_authorities[4];
  if (!rid.Fits32()) return std::nullopt;
  if (rid.value >= 0x80000000ull) return FilePrincipal{FilePrincipal::kGroup, static_cast<uint32_t>(rid.value - 0x80000000ull)};
  return FilePrincipal{FilePrincipal::kUser, static_cast<uint32_t>(rid.value)};
}

namespace {

Error Sys(std::string_view op, int e) {
  return Error::New(fmt::format("{}: {}", op, std::strerror(e))).WithPayload(durable::OsError{e});
}

Error Invalid(std::string_view why) { return Error::Wrap("", ErrInvalidSecurityDescriptor(), fmt::format(": {}", why)); }

uint32_t MaskOfPerms(acl_perm_t perms, bool directory) {
  uint32_t mask = 0;
  if (perms & ACL_READ) mask |= kAccessFileGenericRead;
  if (perms & ACL_WRITE) mask |= kAccessFileGenericWrite | (directory ? kAccessDeleteChild : 0);
  if (perms & ACL_EXECUTE) mask |= kAccessFileGenericExecute;
  return mask;
}

acl_perm_t PermsOfMask(uint32_t mask) {
  acl_perm_t p = 0;
  if (mask & (0x1u | kAccessGenericRead | kAccessGenericAll)) p |= ACL_READ;
  if (mask & (0x2u | 0x4u | kAccessGenericWrite | kAccessGenericAll)) p |= ACL_WRITE;
  if (mask & (0x20u | kAccessGenericExecute | kAccessGenericAll)) p |= ACL_EXECUTE;
  return p;
}

acl_perm_t PermsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  acl_perm_t p = 0;
  if (acl_get_perm(set, ACL_READ) == 1) p |= ACL_READ;
  if (acl_get_perm(set, ACL_WRITE) == 1) p |= ACL_WRITE;
  if (acl_get_perm(set, ACL_EXECUTE) == 1) p |= ACL_EXECUTE;
  return p;
}

AccessEntry Allowed(std::string sid, uint32_t mask) {
  AccessEntry e;
  e.type = kAceAccessAllowed;
  e.size = static_cast<uint16_t>(8 + SidLength(sid));
  e.sid = std::move(sid);
  e.mask = mask;
  return e;
}

struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

}  // namespace

Result<SecurityDescriptor> ReadSecurity(int fd, const IdentityConfig& ids) {
  if (!ids.machine_known) return Fail(ErrMachineUnknown());
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Sys("fstat", errno));
  bool directory = S_ISDIR(st.st_mode);
  SecurityDescriptor sd;
  sd.owner = FileOwnerSID(ids, st.st_uid);
  sd.group = FileGroupSID(ids, st.st_gid);
  sd.dacl_present = true;
  // POSIX entries never flow in from the parent after creation: the list is always protected.
  sd.dacl_protected = true;

  AclHolder h;
  h.acl = acl_get_fd(fd);
  if (!h.acl && errno == EBADF) {
    // An O_PATH descriptor, the only kind a socket has: its access list is read through its
    // /proc link, which names the same inode whatever the path has become.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    h.acl = acl_get_file(link.c_str(), ACL_TYPE_ACCESS);
  }
  if (!h.acl) {
    if (errno != ENOTSUP) return Fail(Sys("acl_get_fd", errno));
    h.acl = acl_from_mode(st.st_mode);
    if (!h.acl) return Fail(Sys("acl_from_mode", errno));
  }
  std::optional<acl_perm_t> limit;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(h.acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) limit = PermsOf(entry);
  }
  std::vector<AccessEntry> named;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(h.acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return Fail(Sys("acl_get_tag_type", errno));
    acl_perm_t perms = PermsOf(entry);
    switch (tag) {
      case ACL_USER_OBJ: {
        uint32_t mask = (perms == (ACL_READ | ACL_WRITE | ACL_EXECUTE))
                            ? kAccessFileAll
                            : (MaskOfPerms(perms, directory) | kAccessReadControl | kAccessWriteDAC | kAccessWriteOwner);
        sd.dacl.push_back(Allowed(sd.owner, mask));
        break;
      }
      case ACL_USER:
      case ACL_GROUP:
      case ACL_GROUP_OBJ: {
        if (limit) perms &= *limit;
        if (perms == 0) break;
        std::string sid;
        if (tag == ACL_GROUP_OBJ) {
          sid = sd.group;
        } else {
          void* q = acl_get_qualifier(entry);
          if (!q) return Fail(Sys("acl_get_qualifier", errno));
          uint32_t who = *static_cast<uint32_t*>(q);
          acl_free(q);
          sid = tag == ACL_USER ? FileOwnerSID(ids, who) : FileGroupSID(ids, who);
        }
        sd.dacl.push_back(Allowed(std::move(sid), MaskOfPerms(perms, directory)));
        break;
      }
      case ACL_OTHER:
        if (perms != 0) sd.dacl.push_back(Allowed(std::string(kUsersSID), MaskOfPerms(perms, directory)));
        break;
      default:
        break;
    }
  }
  return sd;
}

namespace {

// An O_PATH descriptor (all a socket has) takes no fchown, fchmod or acl_set_fd: its owner is set
// through AT_EMPTY_PATH, its mode and access list through its /proc link, which names the same
// inode whatever the path has become.
struct Target {
  int fd;
  bool path_only;
  std::string link;
  explicit Target(int f)
      : fd(f), path_only((fcntl(f, F_GETFL) & O_PATH) != 0), link("/proc/self/fd/" + std::to_string(f)) {}
  int Chown(uid_t u, gid_t g) const { return path_only ? fchownat(fd, "", u, g, AT_EMPTY_PATH) : fchown(fd, u, g); }
  int Chmod(mode_t m) const { return path_only ? chmod(link.c_str(), m) : fchmod(fd, m); }
  int SetAcl(acl_t acl) const {
    return path_only ? acl_set_file(link.c_str(), ACL_TYPE_ACCESS, acl) : acl_set_fd(fd, acl);
  }
};

}  // namespace

Status ApplySecurity(int fd, const SecurityDescriptor& sd, bool directory, const IdentityConfig& ids) {
  (void)directory;
  const Target target(fd);
  std::optional<FilePrincipal> owner = ResolveFileSID(ids, sd.owner);
  if (!owner || owner->kind != FilePrincipal::kUser) return Fail(Invalid("owner"));
  uint32_t gid = 0;
  if (!sd.group.empty() && sd.group != kSystemSID) {
    std::optional<FilePrincipal> g = ResolveFileSID(ids, sd.group);
    // A service's virtual account as the group ("O:<service>G:<service>", the form a service
    // gives what it owns) is that account's own group: the service manager runs each virtual
    // account with a group id equal to its user id.
    const bool service_group =
        g && g->kind == FilePrincipal::kUser && g->id != 0 && ids.service_accounts.count(g->id) != 0;
    if (!g || (g->kind != FilePrincipal::kGroup && !service_group)) return Fail(Invalid("group"));
    gid = g->id;
  }
  if (!sd.dacl_present) return Fail(Invalid("no access list"));

  acl_perm_t user_obj = 0, group_obj = 0, other = 0;
  std::vector<std::pair<uint32_t, acl_perm_t>> users, groups;
  for (const AccessEntry& e : sd.dacl) {
    if (e.type != kAceAccessAllowed) return Fail(Invalid("deny entries have no POSIX form"));
    std::optional<FilePrincipal> p = ResolveFileSID(ids, e.sid);
    if (!p) return Fail(Invalid("unknown SID " + e.sid));
    acl_perm_t perms = PermsOfMask(e.mask);
    if (p->kind == FilePrincipal::kUser && p->id == owner->id) {
      user_obj |= perms;
    } else if (p->kind == FilePrincipal::kGroup && p->id == gid) {
      group_obj |= perms;
    } else if (p->kind == FilePrincipal::kOther) {
      other |= perms;
    } else if (p->kind == FilePrincipal::kUser) {
      users.emplace_back(p->id, perms);
    } else {
      groups.emplace_back(p->id, perms);
    }
  }
  if (target.Chown(owner->id, gid) != 0) return Fail(Sys("fchown", errno));
  mode_t mode = static_cast<mode_t>(((user_obj & 7) << 6) | ((group_obj & 7) << 3) | (other & 7));
  if (target.Chmod(mode) != 0) return Fail(Sys("fchmod", errno));
  if (users.empty() && groups.empty()) {
    // The mode says it all; drop any extended entries a previous owner left.
    AclHolder h;
    h.acl = acl_from_mode(mode);
    if (!h.acl) return Fail(Sys("acl_from_mode", errno));
    if (target.SetAcl(h.acl) != 0 && errno != ENOTSUP) return Fail(Sys("acl_set_fd", errno));
    return Ok();
  }
  AclHolder h;
  h.acl = acl_from_mode(mode);
  if (!h.acl) return Fail(Sys("acl_from_mode", errno));
  auto add = [&](acl_tag_t tag, uint32_t who, acl_perm_t perms) -> Status {
    acl_entry_t entry;
    if (acl_create_entry(&h.acl, &entry) != 0) return Fail(Sys("acl_create_entry", errno));
    if (acl_set_tag_type(entry, tag) != 0) return Fail(Sys("acl_set_tag_type", errno));
    if (acl_set_qualifier(entry, &who) != 0) return Fail(Sys("acl_set_qualifier", errno));
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) return Fail(Sys("acl_get_permset", errno));
    acl_clear_perms(set);
    if (perms & ACL_READ) acl_add_perm(set, ACL_READ);
    if (perms & ACL_WRITE) acl_add_perm(set, ACL_WRITE);
    if (perms & ACL_EXECUTE) acl_add_perm(set, ACL_EXECUTE);
    if (acl_set_permset(entry, set) != 0) return Fail(Sys("acl_set_permset", errno));
    return Ok();
  };
  for (auto& [who, perms] : users) {
    if (Status s = add(ACL_USER, who, perms); !s) return s;
  }
  for (auto& [who, perms] : groups) {
    if (Status s = add(ACL_GROUP, who, perms); !s) return s;
  }
  if (acl_calc_mask(&h.acl) != 0) return Fail(Sys("acl_calc_mask", errno));
  if (target.SetAcl(h.acl) != 0) return Fail(Sys("acl_set_fd", errno));
  return Ok();
}

Status GrantPassage(int folder, std::string_view sid, const IdentityConfig& ids) {
  struct stat st {};
  if (fstat(folder, &st) != 0) return Fail(Sys("fstat", errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Invalid("passage is through a folder"));
  std::optional<FilePrincipal> who = ResolveFileSID(ids, sid);
  if (!who || who->kind != FilePrincipal::kUser || who->id == 0 || who->id == st.st_uid) {
    return Fail(Invalid("passage for " + std::string(sid)));
  }
  const Target target(folder);
  AclHolder h;
  h.acl = acl_get_fd(folder);
  if (!h.acl) return Fail(Sys("acl_get_fd", errno));
  // The group class as the list grants it, the mask that limits it, and what the account holds.
  acl_perm_t group_class = 0;
  std::optional<acl_perm_t> mask, held;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(h.acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return Fail(Sys("acl_get_tag_type", errno));
    if (tag == ACL_MASK) mask = PermsOf(entry);
    if (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) continue;
    group_class |= PermsOf(entry);
    if (tag != ACL_USER) continue;
    void* q = acl_get_qualifier(entry);
    if (!q) return Fail(Sys("acl_get_qualifier", errno));
    const uint32_t uid = *static_cast<uint32_t*>(q);
    acl_free(q);
    if (uid == who->id) held = PermsOf(entry);
  }
  if (held) {
    if (*held == ACL_EXECUTE && mask && (*mask & ACL_EXECUTE)) return Ok();
    return Fail(Invalid("passage for an account with other rights there"));
  }
  // A mask recalculated over the new entry must not widen what the others had.
  if (mask && *mask != group_class) return Fail(Invalid("a mask narrower than its entries"));
  entry = nullptr;
  if (acl_create_entry(&h.acl, &entry) != 0) return Fail(Sys("acl_create_entry", errno));
  acl_permset_t set;
  if (acl_set_tag_type(entry, ACL_USER) != 0 || acl_set_qualifier(entry, &who->id) != 0 ||
      acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0 || acl_add_perm(set, ACL_EXECUTE) != 0 ||
      acl_set_permset(entry, set) != 0) {
    return Fail(Sys("acl entry", errno));
  }
  if (acl_calc_mask(&h.acl) != 0) return Fail(Sys("acl_calc_mask", errno));
  if (target.SetAcl(h.acl) != 0) return Fail(Sys("acl_set_fd", errno));
  return Ok();
}

Status WithdrawPassage(int folder, std::string_view sid, const IdentityConfig& ids) {
  struct stat st {};
  if (fstat(folder, &st) != 0) return Fail(Sys("fstat", errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Invalid("passage is through a folder"));
  std::optional<FilePrincipal> who = ResolveFileSID(ids, sid);
  if (!who || who->kind != FilePrincipal::kUser || who->id == 0) return Fail(Invalid("passage for " + std::string(sid)));
  const Target target(folder);
  AclHolder h;
  h.acl = acl_get_fd(folder);
  if (!h.acl) return Fail(Sys("acl_get_fd", errno));
  // What the group class keeps without the passage, and the mask that limits it.
  acl_entry_t passage = nullptr, mask = nullptr, entry;
  acl_perm_t group_obj = 0, kept = 0;
  int named = 0;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(h.acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return Fail(Sys("acl_get_tag_type", errno));
    if (tag == ACL_MASK) mask = entry;
    if (tag == ACL_GROUP_OBJ) group_obj = PermsOf(entry);
    if (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) continue;
    bool mine = false;
    if (tag == ACL_USER) {
      void* q = acl_get_qualifier(entry);
      if (!q) return Fail(Sys("acl_get_qualifier", errno));
      mine = *static_cast<uint32_t*>(q) == who->id;
      acl_free(q);
    }
    if (!mine) {
      kept |= PermsOf(entry);
      if (tag != ACL_GROUP_OBJ) ++named;
      continue;
    }
    if (PermsOf(entry) != ACL_EXECUTE) return Fail(Invalid("an entry other than a passage for " + std::string(sid)));
    passage = entry;
  }
  if (!passage) return Ok();
  const acl_perm_t old_mask = mask ? PermsOf(mask) : kept;
  if (acl_delete_entry(h.acl, passage) != 0) return Fail(Sys("acl_delete_entry", errno));
  if (mask && named == 0 && (old_mask & group_obj) == group_obj) {
    // The last named entry went and the mask limited no one: the owner, group and other bits alone.
    if (acl_delete_entry(h.acl, mask) != 0) return Fail(Sys("acl_delete_entry", errno));
  } else if (mask) {
    // The mask never widens what the others were limited to.
    acl_permset_t set;
    if (acl_get_permset(mask, &set) != 0 || acl_clear_perms(set) != 0) return Fail(Sys("acl mask", errno));
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
      if ((old_mask & kept & p) && acl_add_perm(set, p) != 0) return Fail(Sys("acl mask", errno));
    }
    if (acl_set_permset(mask, set) != 0) return Fail(Sys("acl mask", errno));
  }
  if (target.SetAcl(h.acl) != 0) return Fail(Sys("acl_set_fd", errno));
  return Ok();
}

Result<durable::UniqueFd> CreateFileWithSecurity(const std::string& path, const SecurityDescriptor& sd, int flags,
                                                 const IdentityConfig& ids) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | flags, 0);
  if (!fd) return fd;
  if (Status s = ApplySecurity(fd->get(), sd, false, ids); !s) {
    unlink(path.c_str());
    return Fail(s.error());
  }
  return fd;
}

Status CreateFolderWithSecurity(const std::string& path, const SecurityDescriptor& sd, const IdentityConfig& ids) {
  // Owner-only until the descriptor is applied: a folder of mode 0 could not be opened by an owner
  // that is not root, and no one else may enter it in between.
  if (mkdir(path.c_str(), 0700) != 0) return Fail(Sys("mkdir " + path, errno));
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) {
    rmdir(path.c_str());
    return Fail(fd.error());
  }
  if (Status s = ApplySecurity(fd->get(), sd, true, ids); !s) {
    rmdir(path.c_str());
    return s;
  }
  return Ok();
}

}  // namespace kiv::platform

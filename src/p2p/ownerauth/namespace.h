// Verdicts on the security descriptors of the link's state: the custody of the state directory
// and its key and state files, and the exact descriptor of the owner folder, the owner socket and
// the token file. Every refusal is ErrProfileRefused, with no detail of which entry failed.
#pragma once

#include <string>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::p2p::ownerauth {

// "ownerauth: profile-refused".
const Error& ErrProfileRefused();

// The descriptor every object of the owner channel is created with.
inline constexpr std::string_view kOwnerDescriptor = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Custody of one state entry: a protected DACL, owned by LocalSystem or the Administrators, with
// at least one entry and only allow entries for those two. Inherited entries and partial rights
// pass.
Status CustodyVerdict(const platform::SecurityDescriptor& sd);

// The exact owner descriptor, as read back from an object of this kind (a folder or not): a
// protected DACL owned by LocalSystem or the Administrators, with exactly two allow entries, not
// inherited, granting full access, one to LocalSystem and one to the Administrators.
//
// Full access on these files: LocalSystem holds the owner class, which reads back as
// FILE_ALL_ACCESS. The Administrators hold the group class, which can carry read, write and
// execute (and delete-child on a folder) but never DELETE, WRITE_DAC or WRITE_OWNER: those stay
// with the file's owner. So the Administrators' entry is full when it carries every right the
// group class can hold, which is exactly what writing the owner descriptor gives it; anything
// less (a read-only entry, write without execute) is partial and refuses.
Status NamespaceVerdict(const platform::SecurityDescriptor& sd, bool directory);

// Whether the process runs as LocalSystem (its token's user is "S-1-5-18"); a token that cannot
// be read counts as not.
bool ProfileAllowed();

// The custody verdict on the state directory and, where present, "host.key",
// "activation-state.v1", "unattended-secret.v1", "policy-state.v1" and "owner", in that order,
// each examined without following links: a symbolic link refuses, a missing state directory or an
// entry that cannot be examined or read is the system's error, another missing entry is skipped.
Status verifyCustodyPaths(const std::string& state_dir,
                          const platform::IdentityConfig& ids = platform::DefaultFileIdentity());

// ProfileAllowed, then the custody verdict on the state directory.
Status VerifyPrivilegedCustody(const std::string& state_dir);

// Every folder from the root down to state_dir + "/owner" exists, is a folder and is no symbolic
// link; only the owner folder itself may be missing.
Status verifyOwnerDirectoryPath(const std::string& state_dir);

// The owner channel's namespace under the state directory, prepared once and verified again
// before it is used.
class NamespaceVerifier {
 public:
  virtual ~NamespaceVerifier() = default;
  virtual Status Prepare(const std::string& state_dir) = 0;
  virtual Status Verify(const std::string& state_dir) = 0;
};

// The host's own verifier.
class platformNamespace : public NamespaceVerifier {
 public:
  // Privileged custody, then the "owner" folder created with the owner descriptor (an existing
  // one is accepted) and its descriptor read back under the exact verdict.
  Status Prepare(const std::string& state_dir) override;
  // Privileged custody, then "owner", "owner/owner.sock" and "owner/owner-action.token" in that
  // order, each examined without following links and held to the exact verdict; a missing socket
  // or token is skipped, a missing folder or a symbolic link refuses.
  Status Verify(const std::string& state_dir) override;
};

// Gives a bound socket the owner descriptor: its owner, group, mode and access list set in turn
// through a descriptor of the path that does not follow links (a link refuses).
Status protectSocket(const std::string& path);

// Creates the token file, which must not exist yet, with the owner descriptor, open for writing
// only and not inherited by children.
Result<durable::UniqueFd> createToken(const std::string& path);

}  // namespace kiv::p2p::ownerauth

// Verdicts on the security descriptors of the link's state: the custody of the state directory
// and its key and state files, and the exact descriptor of the owner folder, the owner socket and
// the token file. Every refusal is ErrProfileRefused, with no detail of which entry failed.
#pragma once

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

}  // namespace kiv::p2p::ownerauth

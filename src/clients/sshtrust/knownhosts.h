// A reader of the user's OpenSSH known-hosts file, as a host-key check: plain and hashed host
// patterns, "[host]:port" names, wildcards and negation, "@revoked" lines and several keys per
// host. "@cert-authority" lines and lines it cannot read are skipped, as OpenSSH skips them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/sshclient/sshclient.h"

namespace kiv::clients::sshtrust {

// The known-hosts file is a directory, a device or over 1 MiB, or cannot be read.
const Error& ErrKnownHostsUnreadable();  // "known hosts file unreadable"
// A line marks the offered key as revoked for this host.
const Error& ErrKnownHostsRevoked();     // "known hosts key revoked"
// The host's lines hold no matching key; the payload (KeyMismatch) lists the keys they hold.
const Error& ErrKnownHostsMismatch();    // "known hosts key mismatch"

struct KeyMismatch {
  std::vector<sshclient::PublicKey> Known;  // in file order; empty when the host is not listed
};

// The OpenSSH check: (known-hosts address, remote address, offered key) → Ok when a line for the
// address holds the key; ErrKnownHostsRevoked; ErrKnownHostsMismatch with a KeyMismatch payload;
// or ErrKnownHostsUnreadable.
using OpenSSHCheck = std::function<Status(std::string_view address, const sshclient::RemoteAddr& remote,
                                          const sshclient::PublicKey& key)>;

// Judges `key` for `address` ("host", or "[host]:port" off port 22) against the file's text.
Status CheckKnownHosts(std::string_view text, std::string_view address, const sshclient::PublicKey& key);

// A check that reads `path` on every call: a missing file lists nobody; a file that is not a
// regular file or is over 1 MiB, or an empty path, is ErrKnownHostsUnreadable.
OpenSSHCheck KnownHostsFile(std::string path);

// "~/.ssh/known_hosts" of the user's home folder ($HOME, else the password database), each only
// when absolute; empty when neither gives one (KnownHostsFile of an empty path is unreadable).
std::string DefaultKnownHostsPath();

}  // namespace kiv::clients::sshtrust

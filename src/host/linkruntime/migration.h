// The paired-store migration: a per-user host's link state moved into the machine service's own
// state folders, one per sharing mode. The source sends one image per mode over the Import pipe;
// the service checks them, writes them, reads them back and commits a receipt file, and on the
// source's acknowledgment writes the acknowledgment file and tells the broker.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::linkruntime {

using host::authority::MigrationTicket;
using host::machineservice::Digest;
using host::machineservice::MigrationReceipt;

inline constexpr size_t kImageFileLimit = 1048576;
inline constexpr size_t kImageTotalLimit = 8388608;
inline constexpr size_t kImageFiles = 12;
inline constexpr size_t kMigrationBodyLimit = 12582912;
inline constexpr size_t kReceiptLimit = 4096;

struct ModeImage {
  host::machineservice::Mode Mode = 0;
  bool Absent = false;
  std::map<std::string, Bytes> Files;
  Bytes Unattended;
  static const json::Table<ModeImage>& JsonTable();
};
// Wipes the file and secret bytes of the images.
void WipeImages(std::array<ModeImage, 2>& images);

// Decodes a protected unattended-secret record for a host id, an empty record accepted. The
// decoder of that record is given by the program; without one only an empty record passes.
using UnattendedCheck = std::function<Status(std::string_view host_id, ByteView record)>;

Result<Digest> ValidateImage(const ModeImage& image, const UnattendedCheck& unattended = nullptr);
// SHA-256 over the image's canonical form (see the file's layout in the code).
Digest ImageDigest(const ModeImage& image);

class Destination {
 public:
  virtual ~Destination() = default;
  virtual Status Begin(const MigrationTicket& ticket) = 0;
  virtual Status Commit(const MigrationReceipt& receipt) = 0;
  virtual Status Finish(const MigrationReceipt& receipt) = 0;
  virtual Result<MigrationReceipt> LoadReceipt(const host::machineservice::ID16& id) = 0;
  virtual Status Stage(const MigrationTicket& ticket, const ModeImage& image) = 0;
  virtual Status Validate(const MigrationTicket& ticket, host::machineservice::Mode mode) = 0;
};

// A receipt that LoadReceipt does not find: the file system's not-found error.
bool ReceiptMissing(const Error& err);

class Importer {
 public:
  static Result<std::unique_ptr<Importer>> NewImporter(Destination* destination, const MigrationTicket& ticket,
                                                       Time now, UnattendedCheck unattended = nullptr);
  Result<MigrationReceipt> Import(Time now, const std::array<ModeImage, 2>& images);
  Status Acknowledge(const host::machineservice::ConsoleIdentity& source, const MigrationReceipt& receipt, Time now);

 private:
  Importer() = default;
  std::mutex mu_;
  Destination* destination_ = nullptr;
  MigrationTicket ticket_;
  bool started_ = false;
  UnattendedCheck unattended_;
};

// The Windows file layout under the package data root: state-win-slice1 (mode 1),
// state-win-slice2 (every other mode) and migration\receipt-H.json with its .source-ack.
class MachineDestination final : public Destination {
 public:
  std::string Data;  // the package data root
  std::function<Status(const MigrationTicket&)> Journal;
  std::function<Status(const MigrationReceipt&)> Complete;
  // The process runs with the link service's own token.
  std::function<Status()> VerifyServiceToken;
  // Stores the unattended secret of the host id into the mode folder, from empty to the value
  // (compare-and-swap), and gives it back as loaded.
  std::function<Result<Bytes>(const std::string& mode_root, std::string_view host_id, ByteView secret)> swap_unattended;
  // Opens the mode folder's activation store, when the image carries one.
  std::function<Status(const std::string& mode_root, std::string_view host_id, std::string_view key_id)>
      open_activation;
  UnattendedCheck Unattended;

  Status Begin(const MigrationTicket& ticket) override;
  Status Commit(const MigrationReceipt& receipt) override;
  Status Finish(const MigrationReceipt& receipt) override;
  Result<MigrationReceipt> LoadReceipt(const host::machineservice::ID16& id) override;
  Status Stage(const MigrationTicket& ticket, const ModeImage& image) override;
  Status Validate(const MigrationTicket& ticket, host::machineservice::Mode mode) override;

  std::string modeRoot(host::machineservice::Mode mode) const;
  std::string receiptPath(const host::machineservice::ID16& id) const;

 private:
  std::optional<MigrationTicket> ticket_;
  std::array<ModeImage, 2> images_;
};

// Creates the file exclusively with the protected access list and writes it, or accepts an
// existing protected file of exactly those bytes; anything else is refused.
Status protectedWriteExact(const std::string& path, ByteView bytes);

// The migration exchange on an admitted Import pipe connection, after the hello.
struct MigrationLink {
  host::machineservice::Pipe* pipe = nullptr;
  Importer* importer = nullptr;
  MigrationTicket ticket;
  host::machineservice::Peer source;
  host::machineservice::Frame hello;
  Clock* clock = &SystemClock();
  // The writer of the last message read still has the source's identity and elevation.
  std::function<Status()> inspect;
  // Operation 13 on the management client with the receipt.
  std::function<Status(const MigrationReceipt&)> receipt;
};
// Serves requests 16 and 17 until the connection ends; returns why it ended.
Status MigrationExchange(const MigrationLink& link);

}  // namespace kiv::host::linkruntime

#include "host/linkruntime/migration.h"

#include <dirent.h>

#include <cerrno>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "p2p/hostid/hostid.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/ruri/pairedaccess.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

Error Refusal() { return hm::ErrAuthorityRefused(); }
Status Refused() { return Fail(Refusal()); }

bool AllowedName(std::string_view name, hm::Mode mode) {
  for (std::string_view n : {"host.key", "paired.json", "native-origin.json", "activation-state.v1",
                             "paired.pre-v2.backup"}) {
    if (n == name) return true;
  }
  if (mode == 1) return name == "native-rdp-config.json" || name == "native-rdp-origin-v1.json";
  if (mode == 2) return name == "native-shadow-config.json" || name == "native-shadow-origin-v1.json";
  return false;
}

std::string Text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void AppendLE64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

size_t ImageBytes(const ModeImage& image) {
  size_t total = image.Unattended.size();
  for (const auto& [name, data] : image.Files) total += data.size();
  return total;
}

// The public half of a 64-byte host key whose halves agree.
Result<crypto::Ed25519PublicKey> HostPublic(const ModeImage& image) {
  auto key = image.Files.find("host.key");
  if (key == image.Files.end() || key->second.size() != crypto::kEd25519SecretKeySize) return Fail(Refusal());
  Secret secret(key->second);
  Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSecretKey(secret);
  if (!pair) return Fail(Refusal());
  return pair->public_key;
}

Result<Bytes> ReadBoundedExact(const std::string& path, size_t limit) {
  if (Status s = p2p::keyfile::verifyProtectedPath(path, false); !s) return Fail(s.error());
  return durable::ReadFileBounded(path, limit, durable::Links::kRefuse);
}

Status CheckEmptyFolder(const std::string& path) {
  if (Status s = p2p::keyfile::verifyProtectedPath(path, true); !s) return s;
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(Error::New("read " + path).WithPayload(durable::OsError{errno}));
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty ? Ok() : Refused();
}

}  // namespace

const json::Table<ModeImage>& ModeImage::JsonTable() {
  using R = ModeImage;
  static const json::Table<R> table = [] {
    json::Table<R> t{{json::Optional("Mode", &R::Mode), json::Optional("Absent", &R::Absent)}};
    json::FieldSpec<R> files;
    files.name = "Files";
    files.decode = [](const json::Value& in, R& out, const json::Path& at) -> Status {
      if (in.is_null()) return Ok();
      const json::Object* o = in.if_object();
      if (!o) return Fail(json::ErrWrongType());
      for (const json::Member& m : *o) {
        Bytes data;
        if (Status s = json::Codec<Bytes>::Decode(m.value, data, json::Path(at, m.name), json::CodecOptions{}); !s) {
          return s;
        }
        out.Files[m.name] = std::move(data);
      }
      return Ok();
    };
    files.encode = [](const R& in) {
      json::Object o;
      for (const auto& [name, data] : in.Files) o.push_back(json::Member{name, json::Value(encoding::Base64Encode(data))});
      return json::Value(std::move(o));
    };
    t.fields.push_back(std::move(files));
    json::FieldSpec<R> unattended;
    unattended.name = "Unattended";
    unattended.decode = [](const json::Value& in, R& out, const json::Path& at) -> Status {
      if (in.is_null()) return Ok();
      return json::Codec<Bytes>::Decode(in, out.Unattended, at, json::CodecOptions{});
    };
    unattended.encode = [](const R& in) { return json::Value(encoding::Base64Encode(in.Unattended)); };
    t.fields.push_back(std::move(unattended));
    return t;
  }();
  return table;
}

void WipeImages(std::array<ModeImage, 2>& images) {
  for (ModeImage& image : images) {
    for (auto& [name, data] : image.Files) Wipe(data);
    Wipe(image.Unattended);
  }
}

Digest ImageDigest(const ModeImage& image) {
  Bytes in;
  in.push_back(static_cast<std::byte>(image.Mode & 0xFF));
  in.push_back(static_cast<std::byte>(image.Absent ? 0 : 1));
  if (!image.Absent) {
    for (const auto& [name, data] : image.Files) {  // std::map: ascending byte order
      in.insert(in.end(), reinterpret_cast<const std::byte*>(name.data()),
                reinterpret_cast<const std::byte*>(name.data()) + name.size());
      in.push_back(std::byte{0});
      AppendLE64(in, data.size());
      in.insert(in.end(), data.begin(), data.end());
    }
    const std::string_view label = "typed-unattended";
    in.insert(in.end(), reinterpret_cast<const std::byte*>(label.data()),
              reinterpret_cast<const std::byte*>(label.data()) + label.size());
    in.push_back(std::byte{0});
    in.insert(in.end(), image.Unattended.begin(), image.Unattended.end());
  }
  crypto::Sha256Digest d = crypto::Sha256(in);
  Wipe(in);
  Digest out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(d[i]);
  return out;
}

Result<Digest> ValidateImage(const ModeImage& image, const UnattendedCheck& unattended) {
  if (image.Mode != 1 && image.Mode != 2) return Fail(Refusal());
  if (image.Absent) {
    if (!image.Files.empty() || !image.Unattended.empty()) return Fail(Refusal());
    return ImageDigest(image);
  }
  Result<crypto::Ed25519PublicKey> pub = HostPublic(image);
  if (!pub) return Fail(pub.error());
  ByteView public_key(pub->data(), pub->size());
  if (auto paired = image.Files.find("paired.json"); paired != image.Files.end()) {
    if (!p2p::ruri::ValidateRetainedPairedImage(Text(paired->second), public_key)) return Fail(Refusal());
  }
  if (!image.Unattended.empty()) {
    if (!unattended) return Fail(Refusal());
    if (!unattended(p2p::hostid::deriveHostID(public_key), image.Unattended)) return Fail(Refusal());
  }
  if (image.Files.size() > kImageFiles || image.Unattended.size() > kImageFileLimit) return Fail(Refusal());
  for (const auto& [name, data] : image.Files) {
    if (!AllowedName(name, image.Mode) || data.empty() || data.size() > kImageFileLimit) return Fail(Refusal());
  }
  if (ImageBytes(image) > kImageTotalLimit) return Fail(Refusal());
  return ImageDigest(image);
}

bool ReceiptMissing(const Error& err) { return durable::IsNotFound(err); }

// ---- importer ----

Result<std::unique_ptr<Importer>> Importer::NewImporter(Destination* destination, const MigrationTicket& t, Time now,
                                                        UnattendedCheck unattended) {
  if (!destination || hm::IsZero(t.ID) || hm::IsZero(t.Installation) || t.Source.SID.empty() ||
      t.Source.LogonSID.empty() || t.Source.Session == 0 || t.Source.Session == 0xFFFFFFFFu || t.Source.Logon == 0 ||
      t.PolicyRevision == 0 || !(now < t.Deadline)) {
    return Fail(Refusal());
  }
  std::unique_ptr<Importer> i(new Importer());
  i->destination_ = destination;
  i->ticket_ = t;
  i->unattended_ = std::move(unattended);
  return i;
}

Result<MigrationReceipt> Importer::Import(Time now, const std::array<ModeImage, 2>& images) {
  std::lock_guard l(mu_);
  if (!(now < ticket_.Deadline) || images[0].Mode != 1 || images[1].Mode != 2) return Fail(Refusal());
  if (ImageBytes(images[0]) + ImageBytes(images[1]) > kImageTotalLimit) return Fail(Refusal());
  MigrationReceipt receipt;
  receipt.Ticket = ticket_.ID;
  receipt.Installation = ticket_.Installation;
  for (size_t i = 0; i < 2; ++i) {
    Result<Digest> d = ValidateImage(images[i], unattended_);
    if (!d) return Fail(d.error());
    receipt.Digests[i] = *d;
  }
  Result<MigrationReceipt> stored = destination_->LoadReceipt(ticket_.ID);
  if (stored) {
    if (stored->Ticket == receipt.Ticket && stored->Installation == receipt.Installation &&
        stored->Digests == receipt.Digests) {
      return *stored;
    }
    return Fail(Refusal());
  }
  if (!ReceiptMissing(stored.error())) return Fail(stored.error());
  if (!started_) {
    if (Status s = destination_->Begin(ticket_); !s) return Fail(s.error());
    started_ = true;
  }
  for (const ModeImage& image : images) {
    if (Status s = destination_->Stage(ticket_, image); !s) return Fail(s.error());
    if (Status s = destination_->Validate(ticket_, image.Mode); !s) return Fail(s.error());
  }
  if (Status s = destination_->Commit(receipt); !s) return Fail(s.error());
  Result<MigrationReceipt> back = destination_->LoadReceipt(ticket_.ID);
  if (!back || !(*back == receipt)) return Fail(Refusal());
  return receipt;
}

Status Importer::Acknowledge(const hm::ConsoleIdentity& source, const MigrationReceipt& receipt, Time now) {
  std::lock_guard l(mu_);
  if (!(source == ticket_.Source) || !(now < ticket_.Deadline) || receipt.SourceAcknowledged) return Refused();
  Result<MigrationReceipt> stored = destination_->LoadReceipt(ticket_.ID);
  if (!stored || !(*stored == receipt)) return Refused();
  MigrationReceipt acknowledged = *stored;
  acknowledged.SourceAcknowledged = true;
  return destination_->Finish(acknowledged);
}

// ---- the machine's folders ----

Status protectedWriteExact(const std::string& path, ByteView bytes) {
  Result<durable::UniqueFd> fd = p2p::keyfile::createExclusive(path);
  if (!fd) {
    if (!p2p::keyfile::IsAlreadyExists(fd.error())) return Fail(fd.error());
    Result<Bytes> existing = ReadBoundedExact(path, bytes.size() + 1);
    bool same = existing && SameBytes(*existing, bytes);
    if (existing) Wipe(*existing);
    return same ? Ok() : Refused();
  }
  if (Status s = durable::WriteSyncClose(std::move(*fd), bytes, path); !s) return s;
  Result<Bytes> back = ReadBoundedExact(path, bytes.size() + 1);
  bool same = back && SameBytes(*back, bytes);
  if (back) Wipe(*back);
  return same ? Ok() : Refused();
}

std::string MachineDestination::modeRoot(hm::Mode mode) const {
  return Data + (mode == 1 ? "/state-win-slice1" : "/state-win-slice2");
}

std::string MachineDestination::receiptPath(const hm::ID16& id) const {
  return Data + "/migration/receipt-" + encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(id.data()), id.size())) +
         ".json";
}

Status MachineDestination::Begin(const MigrationTicket& ticket) {
  if (!VerifyServiceToken || !VerifyServiceToken() || !Journal || !Complete) return Refused();
  for (hm::Mode mode : {hm::Mode{1}, hm::Mode{2}}) {
    if (Status s = CheckEmptyFolder(modeRoot(mode)); !s) return s;
  }
  if (Status s = Journal(ticket); !s) return s;
  ticket_ = ticket;
  return Ok();
}

Status MachineDestination::Stage(const MigrationTicket& ticket, const ModeImage& image) {
  if (!ticket_ || !host::authority::SameTicket(*ticket_, ticket)) return Refused();
  if (Result<Digest> d = ValidateImage(image, Unattended); !d) return Fail(d.error());
  images_[image.Mode == 2 ? 1 : 0] = image;
  if (image.Absent) return Ok();
  const std::string root = modeRoot(image.Mode);
  for (const auto& [name, data] : image.Files) {
    if (Status s = protectedWriteExact(root + "/" + name, data); !s) return s;
  }
  if (!image.Unattended.empty()) {
    Result<crypto::Ed25519PublicKey> pub = HostPublic(image);
    if (!pub || !swap_unattended) return Refused();
    Result<Bytes> loaded = swap_unattended(root, p2p::hostid::deriveHostID(ByteView(pub->data(), pub->size())),
                                          image.Unattended);
    bool same = loaded && SameBytes(*loaded, image.Unattended);
    if (loaded) Wipe(*loaded);
    if (!same) return Refused();
  }
  return Ok();
}

Status MachineDestination::Validate(const MigrationTicket& ticket, hm::Mode mode) {
  if (!ticket_ || !host::authority::SameTicket(*ticket_, ticket)) return Refused();
  const ModeImage& image = images_[mode == 2 ? 1 : 0];
  if (image.Absent) return Ok();
  const std::string root = modeRoot(mode);
  for (const auto& [name, data] : image.Files) {
    Result<Bytes> back = ReadBoundedExact(root + "/" + name, kImageFileLimit + 1);
    if (!back) {
      if (durable::Errno(back.error())) return Refused();
      return Fail(back.error());
    }
    bool same = SameBytes(*back, data);
    Wipe(*back);
    if (!same) return Refused();
  }
  if (image.Files.count("activation-state.v1") != 0) {
    Result<crypto::Ed25519PublicKey> pub = HostPublic(image);
    if (!pub || !open_activation) return Refused();
    ByteView key(pub->data(), pub->size());
    crypto::Sha256Digest kd = crypto::Sha256(key);
    std::string key_id = encoding::Base64UrlEncode(ByteView(kd.data(), kd.size()));
    if (Status s = open_activation(root, p2p::hostid::deriveHostID(key), key_id); !s) return s;
  }
  return Ok();
}

Status MachineDestination::Commit(const MigrationReceipt& receipt) {
  std::string text = json::EncodeRecord(receipt, json::WriteOptions{});
  p2p::keyfile::CreateProtectedDir(Data + "/migration");
  return protectedWriteExact(receiptPath(receipt.Ticket),
                             ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

Result<MigrationReceipt> MachineDestination::LoadReceipt(const hm::ID16& id) {
  const std::string path = receiptPath(id);
  Result<bool> exists = durable::EntryExists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(Error::New("stat " + path + ": no such file or directory").WithPayload(durable::OsError{ENOENT}));
  Result<Bytes> bytes = ReadBoundedExact(path, kReceiptLimit + 1);
  if (!bytes) {
    if (Is(bytes.error(), durable::ErrTooLarge())) return Fail(Refusal());
    return Fail(bytes.error());
  }
  MigrationReceipt receipt;
  if (!hm::StrictJSON(*bytes, receipt, kReceiptLimit) || receipt.Ticket != id) return Fail(Refusal());
  return receipt;
}

Status MachineDestination::Finish(const MigrationReceipt& receipt) {
  if (!receipt.SourceAcknowledged || !ticket_ || receipt.Ticket != ticket_->ID) return Refused();
  std::string text = json::EncodeRecord(receipt, json::WriteOptions{});
  if (Status s = protectedWriteExact(receiptPath(receipt.Ticket) + ".source-ack",
                                     ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()));
      !s) {
    return s;
  }
  return Complete(receipt);
}

// ---- the exchange ----

Status MigrationExchange(const MigrationLink& link) {
  using namespace std::chrono_literals;
  hm::Frame reference = link.hello;
  for (;;) {
    if (!(link.clock->Now() < link.ticket.Deadline)) return Fail(DeadlineExceeded());
    Result<hm::Frame> request = link.pipe->ReadFrame(2s);
    if (!request) return Fail(request.error());
    const hm::Frame& r = *request;
    if (r.Epoch != reference.Epoch || r.Challenge != reference.Challenge || r.Revision != reference.Revision ||
        r.Generation != reference.Generation || hm::IsZero(r.RequestID) || r.Flags != 0 || r.Mode != 0 ||
        r.Window != 0 || r.Sequence != 0 || r.Value == 0 || r.Value > kMigrationBodyLimit ||
        (r.Operation != 16 && r.Operation != 17)) {
      return Refused();
    }
    Bytes body;
    while (body.size() < r.Value) {
      Result<Bytes> part = link.pipe->ReadMessage(hm::kPublicBodyLimit, 2s);
      if (!part || body.size() + part->size() > r.Value) {
        Wipe(body);
        if (part) Wipe(*part);
        return part ? Refused() : Fail(part.error());
      }
      body.insert(body.end(), part->begin(), part->end());
      Wipe(*part);
      if (!link.inspect || !link.inspect()) {
        Wipe(body);
        return Refused();
      }
    }
    bool refused = false;
    MigrationReceipt answer;
    if (r.Operation == 16) {
      std::array<ModeImage, 2> images;
      Status decoded = hm::StrictJSON(body, images, kMigrationBodyLimit);
      Wipe(body);
      if (!decoded) return decoded;
      Result<MigrationReceipt> receipt = link.importer->Import(link.clock->Now(), images);
      WipeImages(images);
      if (!receipt || receipt->Digests != link.ticket.Digests || !link.receipt || !link.receipt(*receipt)) {
        refused = true;
      } else {
        answer = *receipt;
      }
    } else {
      MigrationReceipt receipt;
      Status decoded = hm::StrictJSON(body, receipt, kReceiptLimit);
      Wipe(body);
      if (!decoded) return decoded;
      if (!link.importer->Acknowledge(link.source.Identity, receipt, link.clock->Now())) {
        refused = true;
      } else {
        answer = receipt;
      }
    }
    hm::Frame reply = reference;
    reply.Operation = r.Operation;
    reply.RequestID = r.RequestID;
    Bytes challenge = crypto::RandomBytes(16);
    std::copy(challenge.begin(), challenge.end(), reinterpret_cast<std::byte*>(reply.Challenge.data()));
    reply.Flags = refused ? hm::kFlagRefused : 0;
    if (Status s = link.pipe->WriteFrame(reply, 2s); !s) return s;
    if (!refused) {
      std::string text = json::EncodeRecord(answer, json::WriteOptions{});
      if (Status s = link.pipe->WriteMessage(ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()));
          !s) {
        return s;
      }
    }
    reference = reply;
  }
}

}  // namespace kiv::host::linkruntime

#include "host/machineservice/publicdetail.h"

#include "host/machineservice/strictjson.h"

namespace kiv::host::machineservice {
namespace {

template <class R>
json::Table<R> CaseInsensitive(std::vector<json::FieldSpec<R>> fields) {
  return json::Table<R>{std::move(fields), json::UnknownMembers::kRefuse, json::NameMatch::kAsciiCaseInsensitive};
}

using json::kOmitEmpty;
using json::Optional;

}  // namespace

const json::Table<NoticeSummary>& NoticeSummary::JsonTable() {
  static const auto table = CaseInsensitive<NoticeSummary>({
      Optional("Starts", &NoticeSummary::Starts),
      Optional("Connections", &NoticeSummary::Connections),
      Optional("Ends", &NoticeSummary::Ends),
      Optional("LastUnix", &NoticeSummary::LastUnix),
      Optional("Truncated", &NoticeSummary::Truncated),
  });
  return table;
}

const json::Table<SASResult>& SASResult::JsonTable() {
  static const auto table = CaseInsensitive<SASResult>({
      Optional("Accepted", &SASResult::Accepted),
      Optional("Outcome", &SASResult::Outcome),
  });
  return table;
}

const json::Table<AdminProof>& AdminProof::JsonTable() {
  static const auto table = CaseInsensitive<AdminProof>({
      Optional("Verb", &AdminProof::Verb),
      Optional("Nonce", &AdminProof::Nonce),
      Optional("Digest", &AdminProof::Digest),
      Optional("ExpiresAt", &AdminProof::ExpiresAt),
  });
  return table;
}

const json::Table<MigrationReceipt>& MigrationReceipt::JsonTable() {
  static const auto table = CaseInsensitive<MigrationReceipt>({
      Optional("Ticket", &MigrationReceipt::Ticket),
      Optional("Installation", &MigrationReceipt::Installation),
      Optional("Digests", &MigrationReceipt::Digests),
      Optional("SourceAcknowledged", &MigrationReceipt::SourceAcknowledged),
  });
  return table;
}

const json::Table<StreamGrantJSON>& StreamGrantJSON::JsonTable() {
  auto part = [](std::string name, auto StreamGrantRequest::*member) {
    using M = std::remove_reference_t<decltype(std::declval<StreamGrantRequest>().*member)>;
    json::FieldSpec<StreamGrantJSON> spec;
    spec.name = std::move(name);
    spec.decode = [member](const json::Value& in, StreamGrantJSON& out, const json::Path& at) {
      return json::Codec<M>::Decode(in, out.grant.*member, at, json::CodecOptions{});
    };
    spec.encode = [member](const StreamGrantJSON& in) {
      return json::Codec<M>::Encode(in.grant.*member, json::CodecOptions{});
    };
    return spec;
  };
  static const auto table = CaseInsensitive<StreamGrantJSON>({
      part("Local", &StreamGrantRequest::Local),
      part("Native", &StreamGrantRequest::Native),
      part("Enrollment", &StreamGrantRequest::Enrollment),
  });
  return table;
}

const json::Table<PublicDetail>& PublicDetail::JsonTable() {
  using D = PublicDetail;
  static const auto table = CaseInsensitive<D>({
      Optional("Updates", &D::Updates, kOmitEmpty),
      Optional("UpdateGeneration", &D::UpdateGeneration, kOmitEmpty),
      Optional("UpdateApproval", &D::UpdateApproval, kOmitEmpty),
      Optional("UpdateStatus", &D::UpdateStatus, kOmitEmpty),
      Optional("DeviceCommand", &D::DeviceCommand, kOmitEmpty),
      Optional("DeviceRevoke", &D::DeviceRevoke, kOmitEmpty),
      Optional("DeviceResult", &D::DeviceResult, kOmitEmpty),
      Optional("StreamDesktop", &D::StreamDesktop, kOmitEmpty),
      Optional("StreamSAS", &D::StreamSAS, kOmitEmpty),
      Optional("SharingResumed", &D::SharingResumed, kOmitEmpty),
      Optional("StreamEnrollment", &D::StreamEnrollment, kOmitEmpty),
      Optional("StreamGrant", &D::StreamGrant, kOmitEmpty),
      Optional("ReadinessDeadline", &D::ReadinessDeadline, kOmitEmpty),
      Optional("FirstProofDeadline", &D::FirstProofDeadline, kOmitEmpty),
      Optional("PairCount", &D::PairCount),
      Optional("Summary", &D::Summary),
      Optional("Connections", &D::Connections),
      Optional("Admin", &D::Admin),
      Optional("Console", &D::Console),
      Optional("PairAuthorization", &D::PairAuthorization),
      Optional("RetiredTicket", &D::RetiredTicket),
      Optional("Ticket", &D::Ticket),
      Optional("Receipt", &D::Receipt),
      Optional("ImportPipe", &D::ImportPipe),
      Optional("Digests", &D::Digests),
      Optional("NoticeTotal", &D::NoticeTotal),
      Optional("NoticeSeen", &D::NoticeSeen),
  });
  return table;
}

namespace {
template <class T>
bool SameSubRecord(const json::Field<T>& a, const json::Field<T>& b) {
  return a.has_value() == b.has_value() && a.value() == b.value();
}
}  // namespace

bool PublicDetail::operator==(const PublicDetail& o) const {
  return Updates == o.Updates && UpdateGeneration == o.UpdateGeneration && UpdateApproval == o.UpdateApproval &&
         UpdateStatus == o.UpdateStatus && DeviceCommand == o.DeviceCommand && DeviceRevoke == o.DeviceRevoke &&
         DeviceResult == o.DeviceResult && StreamDesktop == o.StreamDesktop && SameSubRecord(StreamSAS, o.StreamSAS) &&
         SharingResumed == o.SharingResumed && StreamEnrollment == o.StreamEnrollment &&
         SameSubRecord(StreamGrant, o.StreamGrant) && ReadinessDeadline == o.ReadinessDeadline &&
         FirstProofDeadline == o.FirstProofDeadline && PairCount == o.PairCount && Summary == o.Summary &&
         Connections == o.Connections && SameSubRecord(Admin, o.Admin) && Console == o.Console &&
         PairAuthorization == o.PairAuthorization && RetiredTicket == o.RetiredTicket && Ticket == o.Ticket &&
         SameSubRecord(Receipt, o.Receipt) && ImportPipe == o.ImportPipe && Digests == o.Digests &&
         NoticeTotal == o.NoticeTotal && NoticeSeen == o.NoticeSeen;
}

bool RuntimeReportWithinBounds(const PublicDetail& r) {
  return r.PairCount <= kMaxReportedCount && r.Summary.Starts <= kMaxReportedCount &&
         r.Summary.Connections <= kMaxReportedCount && r.Summary.Ends <= kMaxReportedCount;
}

std::string EncodePublicDetail(const PublicDetail& detail) {
  return json::EncodeRecord(detail, json::WriteOptions{});
}

Result<PublicDetail> DecodePublicDetail(ByteView bytes) {
  PublicDetail d;
  if (Status s = StrictJSON(bytes, d, kPublicBodyLimit); !s) return Fail(s.error());
  return d;
}

}  // namespace kiv::host::machineservice

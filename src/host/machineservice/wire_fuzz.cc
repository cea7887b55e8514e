// Everything a pipe peer can send: frames, raw records and bodies never crash their readers, and
// whatever they accept encodes back to what was read.
//
// The first input byte picks the reader; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/machineservice/admission.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"

namespace ms = kiv::host::machineservice;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzFrame(kiv::ByteView in) {
  kiv::Result<ms::Frame> f = ms::Decode(in);
  if (!f) {
    Check(kiv::Is(f.error(), ms::ErrStreamSecurityBoundary()) && kiv::Is(f.error(), ms::ErrAuthorityRefused()));
    return;
  }
  auto again = f->Encode();
  Check(in.size() == again.size() && std::memcmp(in.data(), again.data(), again.size()) == 0);
  // Admission of any decoded frame, answering itself, on every endpoint: a refusal is always the
  // one refusal error.
  ms::AdmissionPeer peer;
  for (uint32_t bit = 0; bit < 9; ++bit) {
    if ((f->Value >> bit) & 1) peer.roles.Set(static_cast<ms::Role>(1u << bit));
  }
  for (int endpoint = 0; endpoint <= 8; ++endpoint) {
    kiv::Status s = ms::Authorize(endpoint, *f, *f, peer, ms::AdmissionConsole{});
    if (!s) Check(s.error().SameAs(ms::ErrAuthorityRefused()));
    kiv::Status r = ms::AuthorizeRequest(endpoint, *f, *f, f->Epoch, f->Revision, f->Generation, peer,
                                         ms::AdmissionConsole{});
    if (!r) Check(kiv::Is(r.error(), ms::ErrAuthorityRefused()));
  }
}

void FuzzGrant(kiv::ByteView in) {
  kiv::Result<ms::StreamGrantRequest> g = ms::DecodeGrantRecord(in);
  if (!g) return;
  auto again = ms::EncodeGrantRecord(*g);
  Check(in.size() == again.size() && std::memcmp(in.data(), again.data(), again.size()) == 0);
}

void FuzzBody(kiv::ByteView in) {
  kiv::Result<ms::PublicDetail> d = ms::DecodePublicDetail(in);
  if (!d) {
    Check(d.error().SameAs(ms::ErrAuthorityRefused()));
    return;
  }
  std::string text = ms::EncodePublicDetail(*d);
  kiv::Result<ms::PublicDetail> back = ms::DecodePublicDetail(kiv::AsBytes(text));
  Check(back.has_value() && *back == *d && ms::EncodePublicDetail(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kiv::ByteView in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: FuzzFrame(in); break;
    case 1: FuzzGrant(in); break;
    case 2: (void)ms::DecodeEnrollmentDigest(in); break;
    default: FuzzBody(in); break;
  }
  return 0;
}

#include "clients/vault/certtrust/certtrust.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/secret/secret.h"

namespace kiv::clients::vault::certtrust {

namespace {

constexpr std::size_t kMaxChain = 16;
constexpr std::size_t kMaxChainBytes = 262144;

std::atomic<const Clock*> trust_clock{nullptr};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDer(const Bytes& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  // Trailing bytes after the certificate are not one.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

bool IsHexLower(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexLower(s.substr(i, 1))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(const std::vector<Reason>& reasons, std::string_view reason) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

time_t NowSeconds() { return static_cast<time_t>(TrustClock().Now().UnixSeconds()); }

// An RSA key of either kind (PKCS #1 v1.5 or PSS-restricted) below 2,048 bits is too weak, and so
// is a signature over MD2, MD5 or SHA-1 with either RSA padding, or with DSA or ECDSA over SHA-1.
bool AcceptableCrypto(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  int type = key != nullptr ? EVP_PKEY_base_id(key) : NID_undef;
  if ((type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) && EVP_PKEY_get_bits(key) < 2048) return false;
  switch (X509_get_signature_nid(cert)) {
    case NID_md2WithRSAEncryption:
    case NID_md5WithRSAEncryption:
    case NID_sha1WithRSAEncryption:
    case NID_dsaWithSHA1:
    case NID_ecdsa_with_SHA1:
      return false;
    case NID_rsassaPss: {
      // A PSS signature names its digest in its parameters: MD2, MD5 or SHA-1 there is as weak as
      // in the PKCS #1 v1.5 algorithms above, and parameters that give no digest are refused.
      int digest = NID_undef;
      if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) != 1) return false;
      return digest != NID_md2 && digest != NID_md5 && digest != NID_sha1;
    }
    default:
      return true;
  }
}

// The RFC 2253 form with characters beyond ASCII written as UTF-8, not as \XX escapes of their
// bytes, so the text is cut at characters and reads as the name does.
std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

bool IsIp(std::string_view host) {
  std::string h(host.substr(0, host.find('%')));
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// A host name matches only the certificate's DNS names (never the subject's common name), and a
// wildcard only as the whole left-most label ("*.example.com", not "w*.example.com"); an address
// matches only its IP names.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

bool LeafMatchesHost(X509* leaf, const std::string& host) {
  if (IsIp(host)) return X509_check_ip_asc(leaf, host.substr(0, host.find('%')).c_str(), 0) == 1;
  return X509_check_host(leaf, host.data(), host.size(), kHostFlags, nullptr) == 1;
}

// Whether now lies inside the certificate's validity window (NotBefore <= now <= NotAfter). A
// time that does not read as a time is outside every window.
bool WithinValidity(X509* cert, time_t now) {
  int from = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), now);
  int until = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), now);
  return from != -2 && from <= 0 && until != -2 && until >= 0;
}

}  // namespace

const Error& ErrTrustUnavailable() {
  static const Error err = Error::New("certificate trust unavailable");
  return err;
}
const Error& ErrCertificateRejected() {
  static const Error err = Error::New("certificate rejected");
  return err;
}
const Error& ErrMalformedChain() {
  static const Error err = Error::New("malformed certificate chain");
  return err;
}
const Error& ErrCertificateValidity() {
  static const Error err = Error::New("certificate expired or not yet valid");
  return err;
}
const Error& ErrCryptographyRejected() {
  static const Error err = Error::New("certificate cryptography rejected");
  return err;
}

void SetTrustClock(const Clock* clock) { trust_clock.store(clock); }
const Clock& TrustClock() {
  const Clock* c = trust_clock.load();
  return c != nullptr ? *c : SystemClock();
}

bool LogicalPeer::Valid() const {
  std::size_t colon = Namespace.find(':');
  bool name_space = colon != std::string::npos && IsUuid(std::string_view(Namespace).substr(0, colon)) &&
                    IsUuid(std::string_view(Namespace).substr(colon + 1));
  bool host = HostID.size() == 32 && std::all_of(HostID.begin(), HostID.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
              });
  bool connector = ConnectorSHA256.size() == 64 && IsHexLower(ConnectorSHA256);
  bool tag = Tag == "stream" || Tag == "rdp" || Tag == "vnc";
  return name_space && host && connector && tag;
}

kiv::Result<LogicalPeer> NewLogicalPeer(std::string_view name_space, std::string_view host_id,
                                        std::string_view connector_sha256, std::string_view tag) {
  LogicalPeer peer{Lower(name_space), Lower(host_id), Lower(connector_sha256), std::string(tag)};
  if (!peer.Valid()) return Fail(ErrTrustUnavailable());
  return peer;
}

std::optional<std::string> CanonicalHost(std::string_view host) {
  if (host.empty() || host.size() >= 254 || !encoding::IsValidUtf8(host) ||
      host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string text(host);
  std::size_t percent = text.find('%');
  std::string address = text.substr(0, percent);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (percent == std::string::npos && inet_pton(AF_INET, address.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1 && (percent == std::string::npos || percent + 1 < text.size())) {
    // The compressed lower-case form; an IPv4-mapped address stays an IPv6 address
    // ("::ffff:192.0.2.1"), a host of its own, never its IPv4 form.
    inet_ntop(AF_INET6, buf, out, sizeof out);
    std::string canonical = out;
    if (percent != std::string::npos) canonical += text.substr(percent);
    return canonical;
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  text = Lower(text);
  if (text.empty() || text.find_first_of(" /\\") != std::string::npos) return std::nullopt;
  return text;
}

std::string BoundedText(std::string_view text) {
  if (!encoding::IsValidUtf8(text)) return "";
  std::size_t end = text.size();
  if (end <= 1024) return std::string(text);
  end = 1024;
  // Back to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool AdmissibleReasons(const std::vector<Reason>& reasons) {
  if (reasons.empty() || reasons.size() > 8) return false;
  for (const Reason& r : reasons) {
    if (r != "untrustedRoot" && r != "missingIntermediate" && r != "hostnameMismatch") return false;
  }
  return true;
}

kiv::Result<VerificationResult> SystemVerifier::Verify(const Context& ctx, const VerificationRequest& request) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  if (request.ChainDER.empty()) return Fail(ErrMalformedChain());
  X509Ptr leaf = ParseDer(request.ChainDER[0]);
  if (!leaf) return Fail(ErrMalformedChain());
  std::vector<X509Ptr> intermediates;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (untrusted == nullptr) return Fail(ErrTrustUnavailable());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted_hold(untrusted,
                                                                             [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (std::size_t i = 1; i < request.ChainDER.size(); ++i) {
    X509Ptr cert = ParseDer(request.ChainDER[i]);
    if (!cert) return Fail(ErrMalformedChain());
    sk_X509_push(untrusted, cert.get());
    intermediates.push_back(std::move(cert));
  }
  if (!request.Logical.IsZero() && !request.Logical.Valid()) return Fail(ErrTrustUnavailable());

  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail(ErrTrustUnavailable());
  int loaded = roots_file_.empty() ? X509_STORE_set_default_paths(store.get())
                                   : X509_STORE_load_file(store.get(), roots_file_.c_str());
  if (loaded != 1) return Fail(ErrTrustUnavailable());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), untrusted) != 1) {
    return Fail(ErrTrustUnavailable());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, NowSeconds());
  if (request.Logical.IsZero()) {
    std::string host = request.Host;
    if (IsIp(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.substr(0, host.find('%')).c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
      X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
    }
  }
  int ok = X509_verify_cert(vctx.get());
  if (ok == 1) return VerificationResult{true, {}};
  int err = X509_STORE_CTX_get_error(vctx.get());
  Reason reason = "systemFailure";
  switch (err) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      reason = "hostnameMismatch";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      reason = "expired";
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      reason = "untrustedRoot";
      break;
    default:
      break;
  }
  return VerificationResult{false, {reason}};
}

kiv::Result<Result> Authorize(const Context& ctx, Verifier* verifier, PinStore* store, const PromptFunction& prompt,
                              const CurrentFunction& current, const Input& input) {
  // 1-2: what the call needs.
  if (verifier == nullptr || store == nullptr || !current || !current() || input.Port == 0 || input.AttemptID.empty() ||
      input.LogicalProfileID.empty() || (input.Protocol != "rdp" && input.Protocol != "vnc")) {
    return Fail(ErrTrustUnavailable());
  }
  bool logical = !input.Logical.IsZero();
  if (logical && (!input.Logical.Valid() || input.Protocol != "rdp")) return Fail(ErrTrustUnavailable());
  // 3-4: the chain's shape.
  std::optional<std::string> host = CanonicalHost(input.Host);
  if (!host || input.ChainDER.empty() || input.ChainDER.size() > kMaxChain) return Fail(ErrMalformedChain());
  std::vector<X509Ptr> certs;
  std::size_t total = 0;
  for (const Bytes& der : input.ChainDER) {
    total += der.size();
    if (der.empty() || total > kMaxChainBytes) return Fail(ErrMalformedChain());
    X509Ptr cert = ParseDer(der);
    if (!cert) return Fail(ErrMalformedChain());
    certs.push_back(std::move(cert));
  }
  // 5: validity window and crypto floor, at one instant.
  time_t now = NowSeconds();
  for (const X509Ptr& cert : certs) {
    if (!WithinValidity(cert.get(), now)) return Fail(ErrCertificateValidity());
    if (!AcceptableCrypto(cert.get())) return Fail(ErrCryptographyRejected());
  }
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  std::string leaf_sha = encoding::HexEncode(crypto::Sha256(input.ChainDER[0]));

  // 8-9: the system's verification, over copies that are wiped afterwards.
  VerificationRequest request{input.Logical, input.Protocol, *host, input.Port, input.AttemptID, input.ChainDER};
  kiv::Result<VerificationResult> verified = verifier->Verify(ctx, request);
  for (Bytes& copy : request.ChainDER) Wipe(copy);
  if (!verified || ctx.Done() || !current()) return Fail(ctx.Err().value_or(ErrTrustUnavailable()));

  // 10-11.
  bool trusted = verified->Trusted;
  std::vector<Reason> reasons = verified->Reasons;
  if (!logical && !LeafMatchesHost(certs[0].get(), *host)) {
    if (!Contains(reasons, "hostnameMismatch")) reasons.push_back("hostnameMismatch");
    trusted = false;
  }
  if (!trusted && !AdmissibleReasons(reasons)) return Fail(ErrTrustUnavailable());

  // 12-13: the pin.
  PinScope scope = logical ? PinScope{input.Logical, input.Protocol, "", 0, ""}
                           : PinScope{LogicalPeer{}, input.Protocol, *host, input.Port, input.LogicalProfileID};
  kiv::Result<PinStore::Found> pin = store->Lookup(scope);
  if (!pin || ctx.Done() || !current()) return Fail(ErrTrustUnavailable());
  Result result{true, false, false, leaf_sha, trusted, reasons};
  if (pin->found && pin->leaf_sha256 == leaf_sha) return result;
  if (trusted && !pin->found && !logical) return result;
  if (!prompt) return Fail(ErrCertificateRejected());

  // 17-18: the prompt.
  PromptRequest ask;
  ask.Logical = input.Logical;
  ask.AttemptID = input.AttemptID;
  ask.Generation = input.Generation;
  ask.Protocol = input.Protocol;
  ask.Host = logical ? input.Logical.HostID : *host;
  ask.Port = logical ? 0 : input.Port;
  ask.LogicalProfileID = input.LogicalProfileID;
  ask.LeafSHA256 = leaf_sha;
  ask.PreviousLeafSHA256 = pin->found ? pin->leaf_sha256 : "";
  ask.Change = pin->found ? "changed" : "untrusted";
  if (pin->found && !logical && reasons.empty()) reasons = {"changedPin"};
  ask.ValidationReasons = reasons;
  ask.Subject = BoundedText(NameText(X509_get_subject_name(certs[0].get())));
  ask.Issuer = BoundedText(NameText(X509_get_issuer_name(certs[0].get())));
  ask.AllowedDecisions = logical ? std::vector<Decision>{"reject", "pin"}
                                 : std::vector<Decision>{"reject", "acceptOnce", "pin"};
  kiv::Result<Decision> decision = prompt(ctx, ask);
  if (!decision || ctx.Done() || !current()) return Fail(ctx.Err().value_or(ErrCertificateRejected()));

  // 19.
  if (*decision == "pin") {
    Status committed = store->Commit(scope, leaf_sha, pin->found ? pin->leaf_sha256 : "", current);
    if (!committed || !current()) return Fail(ErrTrustUnavailable());
    return Result{true, true, true, leaf_sha, trusted, reasons};
  }
  if (*decision == "acceptOnce" && !logical) return Result{true, true, false, leaf_sha, false, {}};
  return Fail(ErrCertificateRejected());
}

}  // namespace kiv::clients::vault::certtrust

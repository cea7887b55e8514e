// A scripted broker for the end-to-end runs of the link's service that the real broker cannot
// reach yet (its lease needs the badge, which the development install does not have). Installed
// as KIVHostBroker.exe and run as the KIVHostBroker service, so the runtime proves it through the
// service manager as it proves the real one. It serves the Ruri pipe as the broker does (owned by
// SYSTEM, open to the runtime's account), starts the RUZOzar service, and answers every request
// of the runtime: the lease granted in phase registering until its own stop, for local VNC or, when
// R/scripted-broker.mode holds "1", for native RDP, or, when it holds "2", for Stream. Each
// request it reads is one line "<operation> <flags in hex> <sequence>" of the transcript
// R/scripted-broker.log under the platform root R; "stop" marks its stop control.
// On the stop control it withdraws the lease, waits (at most 10 s) for the drain acknowledgment,
// stops RUZOzar, waits (at most 20 s) for it to stop, and exits 0; any failure exits 1.
//
// In Stream mode it stands in for the broker's Stream endpoint and for the stream worker behind
// it. Before RUZOzar it starts the KIVHostStreamWorker service ("worker running <pid> <start>"),
// whose program is this one installed as KIVHostStreamWorker.exe: run so, it reports running,
// holds the one listener on 127.0.0.1:3391 and exits 0 on its stop control. A worker that ended
// is started again when the link next opens the endpoint. The broker then serves the Admission
// pipe as it serves the Ruri pipe (each request a transcript line "admission <operation> <flags>
// <sequence> <value> <window>"): the stream worker and connection retirements are granted (a
// retired worker that still runs is stopped first: "worker retired <pid>"), and
// the stream control's desktop signal answered (the default desktop of an attended console, a
// secure attention sequence supported, and accepted when asked: "stream sas accepted"). It serves
// the two Stream pipes of the worker's generation: on the endpoint control pipe the binding (the
// worker's process, its start and an id of its own, a 3 s window) and the endpoint record naming
// the ingress pipe, on the ingress pipe the binding again, the primed frame and the worker's commit ("stream bound",
// "stream primed", "stream committed"); then each refresh is granted a 1.5 s lease ("stream
// refresh" once, the first time) and a fence is noted ("stream fence"). On the committed ingress
// it answers as the worker: an installed ticket ready and authenticated once the stand-in worker
// has noted that ticket's preface ("stream install", "stream ready"), a retired one closed
// ("stream retire"). A worker process that ends ends its ingress connection too ("stream worker
// ended").
//
// The stand-in worker echoes each connection's bytes after its preface. With "3" in
// R/scripted-broker.mode (Stream as with "2") it serves TLS there instead, as a Stream target
// does: with the stream identity as the real worker finds it, the copies of shadow.crt and
// shadow.key in its generation's folder (Data/stream-generations/<its worker id>) that the host
// side made from stream-identity, read under the worker's own account; with "4" with an identity
// of its own instead. After the handshake it reads the client's NLA line ("nla <user>", never a
// password), notes it in its event log ("nla <user>"), sends "frame\n" and then echoes.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "p2p/streamhost/custody.h"
#include "p2p/streamhost/identity.h"
#include "p2p/streamhost/ingress.h"
#include "platform/eventlog/eventlog.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/process/program.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "platform/service/service.h"
#include "host/linkpipes/streamingress.h"
#include "host/streamtypes/workerrecords.h"

namespace {

namespace hm = kiv::host::machineservice;
using namespace std::chrono_literals;

constexpr uint64_t kGeneration = 3;
constexpr uint64_t kLeaseSequence = 9;
constexpr uint64_t kPhaseRegistering = 4;
// The broker's Admission pipe, which the link's Stream run asks for its retirements and controls.
constexpr std::string_view kAdmissionPipe = "\\\\.\\pipe\\KIVHost.Service.Admission.v1";

class Transcript {
 public:
  explicit Transcript(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
  ~Transcript() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Line(const std::string& line) {
    std::lock_guard lock(mu_);
    const std::string text = line + "\n";
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
  std::mutex mu_;
};

struct Serving {
  std::atomic<bool> lease{true};
  std::atomic<bool> drained{false};
  std::atomic<bool> closing{false};
};

void SetChallenge(hm::Frame& f, uint64_t n) {
  f.Challenge.fill(0xC2);
  std::memcpy(f.Challenge.data(), &n, sizeof n);
}

hm::Frame Hello(hm::Mode mode) {
  hm::Frame hello;
  hello.Operation = hm::kOpHello;
  hello.Mode = mode;
  hello.Epoch.fill(0xE1);
  hello.Revision = 7;
  hello.Generation = kGeneration;
  hello.Flags = hm::kFlagStatusFrame;
  return hello;
}

std::string Hex(uint64_t v) { return (std::stringstream() << std::hex << v).str(); }

// One runtime connection after another on the Ruri pipe, until the pipe closes.
void Serve(hm::ServerPipe& pipe, Serving& state, Transcript& transcript, hm::Mode mode) {
  hm::Frame hello = Hello(mode);
  // Every frame carries a challenge of its own.
  uint64_t challenge = 0;
  while (!state.closing) {
    if (!pipe.Accept()) continue;
    SetChallenge(hello, ++challenge);
    if (!pipe.WriteFrame(hello, 2s)) {
      pipe.Disconnect();
      continue;
    }
    transcript.Line("hello");
    while (!state.closing) {
      kiv::Result<hm::Frame> req = pipe.ReadFrame(30s);
      if (!req) break;
      const bool poll = req->Operation == hm::kOpRuntimePoll;
      if (poll && !pipe.ReadPublic()) break;
      const bool lease = state.lease;
      transcript.Line(std::to_string(req->Operation) + " " + Hex(req->Flags) + " " + std::to_string(req->Sequence));
      if (req->Operation == hm::kOpDrainAck && !lease) state.drained = true;
      hm::Frame reply = hello;
      reply.Operation = req->Operation;
      reply.RequestID = req->RequestID;
      SetChallenge(reply, ++challenge);
      reply.Flags = lease ? 0x1 : 0x0;
      reply.Value = kPhaseRegistering;
      reply.Sequence = poll && lease ? kLeaseSequence : 0;
      if (!pipe.WriteFrame(reply, 2s)) break;
      if (poll && !pipe.WritePublic(hm::PublicDetail{})) break;
    }
    pipe.Disconnect();
  }
}

// The desktop signal of the stream control (operation 37): the default desktop of an attended
// console serving under the lease's generation, a secure attention sequence supported and
// offered; with flag 1 the sequence is accepted.
hm::PublicDetail StreamDesktopDetail(bool sas) {
  kiv::host::authority::StreamDesktopSignal signal;
  signal.Epoch = std::string(32, 'e');
  signal.ValidForMS = 250;  // the longest a status frame may say it is valid
  signal.State = "default";
  signal.Attendance = "attended";
  signal.Generation = kGeneration;
  signal.Consent = {true, 1, 1};
  signal.SAS = {"supported", true, 1, 250};
  hm::PublicDetail d;
  d.StreamDesktop = kiv::json::ToValue(signal);
  d.StreamSAS.Set(hm::SASResult{sas, sas ? "accepted" : ""});
  return d;
}

// The Admission pipe: one runtime client after another, each request granted under the lease's
// frame and noted. A stream worker retirement ends the worker it names (its process id and start)
// before it is granted, as the broker's does.
void ServeAdmission(hm::ServerPipe& pipe, Serving& state, Transcript& transcript, hm::Mode mode,
                    const std::function<void(uint32_t pid, uint64_t start)>& retire_worker) {
  hm::Frame hello = Hello(mode);
  uint64_t challenge = 1000;
  while (!state.closing) {
    if (!pipe.Accept()) continue;
    SetChallenge(hello, ++challenge);
    if (!pipe.WriteFrame(hello, 2s)) {
      pipe.Disconnect();
      continue;
    }
    while (!state.closing) {
      kiv::Result<hm::Frame> req = pipe.ReadFrame(30s);
      if (!req) break;
      transcript.Line("admission " + std::to_string(req->Operation) + " " + Hex(req->Flags) + " " +
                      std::to_string(req->Sequence) + " " + std::to_string(req->Value) + " " +
                      std::to_string(req->Window));
      // What follows the frame: the stream grant's record, a stream admission's enrolment digest,
      // or the operation's public body.
      const bool grant = req->Operation == hm::kOpStreamGrant;
      if (grant || (req->Operation == hm::kOpConnectionAdmission && req->Mode == hm::kModeStream)) {
        if (!pipe.ReadMessage(256, 2s)) break;
      } else if (hm::HasPublicBody(req->Operation) && !pipe.ReadPublic()) {
        break;
      }
      if (req->Operation == hm::kOpStreamWorkerRetirement && retire_worker) {
        retire_worker(static_cast<uint32_t>(req->Value), req->Window);
      }
      hm::Frame reply = hello;
      reply.Operation = req->Operation;
      reply.RequestID = req->RequestID;
      SetChallenge(reply, ++challenge);
      reply.Flags = state.lease ? 0x1 : 0x0;
      reply.Value = grant ? 1 : kPhaseRegistering;
      if (!pipe.WriteFrame(reply, 2s)) break;
      if (req->Operation == hm::kOpStreamDesktopSignal) {
        const bool sas = req->Flags == 1;
        if (!pipe.WritePublic(StreamDesktopDetail(sas))) break;
        if (sas) transcript.Line("stream sas accepted");
      }
    }
    pipe.Disconnect();
  }
}

// The worker the endpoint names.
struct Worker {
  uint32_t pid = 0;
  uint64_t start = 0;
};

hm::Nonce Instance() {
  hm::Nonce n{};
  n.fill(0x5A);
  n[0] = 0x01;
  return n;
}

// Each worker process its own id, as the broker gives each worker it starts: a link that went
// away leaves its generation's folder under the old id.
hm::Nonce WorkerID(const Worker& worker) {
  hm::Nonce n{};
  n.fill(0x3C);
  std::memcpy(n.data(), &worker.pid, sizeof worker.pid);
  std::memcpy(n.data() + sizeof worker.pid, &worker.start, sizeof worker.start);
  return n;
}

// The digest of a connection's preface as the worker stand-in notes it: the ticket never leaves
// the two processes that hold it.
std::string PrefaceDigest(kiv::ByteView preface) {
  const kiv::crypto::Sha256Digest d = kiv::crypto::Sha256(preface);
  return kiv::encoding::HexEncode(kiv::ByteView(reinterpret_cast<const std::byte*>(d.data()), d.size()));
}

// Whether the worker stand-in has noted a connection whose preface has this digest (at most 10 s).
bool AwaitPreface(const std::string& digest, Serving& state) {
  const kiv::Result<kiv::platform::Roots>& roots = kiv::platform::ProcessRoots();
  if (!roots) return false;
  const std::string path = kiv::platform::EventLog::ForRoots(*roots).PathOf("KIVHostStreamWorker");
  for (auto end = std::chrono::steady_clock::now() + 10s; !state.closing && std::chrono::steady_clock::now() < end;) {
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      std::string text;
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
      if (text.find("preface " + digest) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool WriteIngress(hm::ServerPipe& ingress, kiv::p2p::streamhost::IngressKind kind,
                  const kiv::p2p::streamhost::ID16& connection) {
  kiv::p2p::streamhost::ingressData d;
  d.kind = kind;
  d.connection = connection;
  kiv::p2p::streamhost::ingressMessage m(d);
  kiv::Result<kiv::Secret> bytes = kiv::p2p::streamhost::encodeIngress(&m);
  return bytes && ingress.WriteMessage(bytes->View());
}

// The worker's answer to one message of the link on the committed ingress: an installed ticket is
// ready, and authenticated, once the link has dialled the worker with its preface; a retired one is
// closed. Each is noted ("stream install", "stream ready", "stream retire"). False ends the ingress.
bool AnswerIngress(hm::ServerPipe& ingress, Transcript& transcript, Serving& state, const kiv::Bytes& raw) {
  namespace sh = kiv::p2p::streamhost;
  kiv::Result<sh::ingressMessage> message = sh::decodeIngress(kiv::ByteView(raw.data(), raw.size()));
  if (!message || message->data() == nullptr) {
    transcript.Line("stream ingress undecodable");
    return false;
  }
  const sh::ingressData& d = *message->data();
  switch (d.kind) {
    case sh::IngressKind::kInstallIngress: {
      transcript.Line("stream install");
      sh::Preface preface = sh::BuildPreface(kiv::ByteView(d.ticket.data(), d.ticket.size()));
      const std::string digest = PrefaceDigest(kiv::ByteView(preface.data(), preface.size()));
      if (!AwaitPreface(digest, state)) {
        transcript.Line("stream preface missing");
        return false;
      }
      if (!WriteIngress(ingress, sh::IngressKind::kIngressReady, d.connection) ||
          !WriteIngress(ingress, sh::IngressKind::kIngressAuthenticated, d.connection)) {
        return false;
      }
      transcript.Line("stream ready");
      return true;
    }
    case sh::IngressKind::kRetireIngress:
      transcript.Line("stream retire");
      return WriteIngress(ingress, sh::IngressKind::kIngressClosed, d.connection);
    default:
      transcript.Line("stream ingress " + std::string(sh::IngressKindText(d.kind)));
      return true;
  }
}

// Whether the process runs (a zombie does not).
bool ProcessRuns(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// One generation's endpoint control and ingress pipes for one link client after another.
void ServeStream(hm::ServerPipe& control, hm::ServerPipe& ingress, Serving& state, Transcript& transcript,
                 const std::function<std::optional<Worker>()>& running_worker) {
  bool refreshed = false;
  while (!state.closing) {
    if (!control.Accept()) continue;
    kiv::Result<hm::Frame> req = control.ReadFrame(10s);
    // The binding names the worker service's process as it runs now (started again once it ended).
    const std::optional<Worker> current = req ? running_worker() : std::nullopt;
    if (!current) {
      control.Disconnect();
      continue;
    }
    const Worker& worker = *current;
    hm::Frame binding = *req;
    binding.Flags = 4;
    binding.Challenge = WorkerID(worker);
    binding.Sequence = worker.pid;
    binding.Value = worker.start;
    binding.Window = 3000;
    const auto record = kiv::host::streamtypes::EncodeStreamEndpointRecord(Instance());
    if (!control.WriteFrame(binding, 2s) ||
        !control.WriteMessage(kiv::ByteView(reinterpret_cast<const std::byte*>(record.data()), record.size()))) {
      control.Disconnect();
      continue;
    }
    bool bound = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !state.closing && std::chrono::steady_clock::now() < end;) {
      if (ingress.Accept()) {
        bound = true;
        break;
      }
    }
    kiv::Result<hm::Frame> again =
        bound ? ingress.ReadFrame(10s) : kiv::Result<hm::Frame>(kiv::Fail(hm::ErrAuthorityRefused()));
    if (!again || !ingress.WriteFrame(binding, 2s)) {
      ingress.Disconnect();
      control.Disconnect();
      continue;
    }
    kiv::Result<hm::Frame> ack = ingress.ReadFrame(10s);
    if (!ack || ack->Flags != 5) {
      ingress.Disconnect();
      control.Disconnect();
      continue;
    }
    transcript.Line("stream bound");
    hm::Frame primed = binding;
    primed.Flags = 1;
    primed.Sequence = primed.Value = primed.Window = 0;
    if (!ingress.WriteFrame(primed, 2s)) {
      ingress.Disconnect();
      control.Disconnect();
      continue;
    }
    transcript.Line("stream primed");
    // The worker's side of the committed ingress on a task of its own, which ends the ingress
    // connection when it returns; the endpoint's refreshes and fence here. A worker process that
    // ends takes its side of the ingress with it ("stream worker ended"), as the broker's relay of
    // a worker's ingress ends with the worker.
    std::atomic<bool> worker_ended{false}, served{false};
    std::thread behind([&ingress, &transcript, &state, &worker_ended, binding] {
      struct Ending {
        hm::ServerPipe& ingress;
        ~Ending() { ingress.Disconnect(); }
      } ending{ingress};
      kiv::Result<hm::Frame> commit = ingress.ReadFrame(10s);
      if (!commit || commit->Flags != 2) return;
      hm::Frame done = binding;
      done.Flags = 3;
      done.Sequence = done.Value = done.Window = 0;
      if (!ingress.WriteFrame(done, 2s)) return;
      transcript.Line("stream committed");
      while (!state.closing && !worker_ended) {
        kiv::Result<kiv::Bytes> message = ingress.ReadMessage(65536, 3600s);
        if (!message) break;
        if (!AnswerIngress(ingress, transcript, state, *message)) break;
      }
      if (worker_ended) transcript.Line("stream worker ended");
    });
    std::thread watching([&ingress, &worker_ended, &served, pid = worker.pid] {
      while (!served && ProcessRuns(pid)) std::this_thread::sleep_for(20ms);
      if (served) return;
      worker_ended = true;
      ingress.CancelPending();
    });
    while (!state.closing) {
      kiv::Result<hm::Frame> f = control.ReadFrame(30s);
      if (!f) break;
      if (f->Flags == 9) {
        transcript.Line("stream fence");
        continue;
      }
      if (f->Flags != 6) break;
      if (!refreshed) transcript.Line("stream refresh");
      refreshed = true;
      hm::Frame grant = binding;
      grant.RequestID = f->RequestID;
      grant.Window = 1500;
      if (!control.WriteFrame(grant, 2s)) break;
    }
    served = true;
    watching.join();
    ingress.CancelPending();
    behind.join();
    control.Disconnect();
  }
}

bool ReadFull(int fd, std::byte* out, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The word of R/scripted-broker.mode, none when there is no such file; "?" when it cannot be read.
std::optional<std::string> ModeWord(const kiv::platform::Roots& roots) {
  FILE* f = std::fopen(roots.Under("/scripted-broker.mode").c_str(), "re");
  if (f == nullptr) return errno == ENOENT ? std::nullopt : std::optional<std::string>("?");
  char text[4] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "?";
  return std::string(text, n);
}

std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

// A TLS server context of a PEM certificate and key; the reason it could not be made.
kiv::Result<SSL_CTX*> ServerContext(kiv::ByteView certificate_pem, kiv::ByteView key_pem) {
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr) return kiv::Fail(kiv::Error::New(OpenSSLError("tls")));
  BIO* cert_bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(tls, key) == 1 && SSL_CTX_check_private_key(tls) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) {
    const kiv::Error err = kiv::Error::New(OpenSSLError("the certificate and key"));
    SSL_CTX_free(tls);
    return kiv::Fail(err);
  }
  return tls;
}

// A whole file read as the calling process's account may; the reason it could not be.
kiv::Result<kiv::Secret> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kiv::Fail(kiv::Error::New(path + ": " + std::strerror(errno)));
  kiv::Result<kiv::Secret> read = kiv::p2p::streamhost::ReadPinned(fd);
  ::close(fd);
  return read;
}

// The TLS context of the stream identity as this worker's generation folder holds it: the folder
// the host side made for the worker id the broker gives this process (its id and start tick).
kiv::Result<SSL_CTX*> GenerationIdentity(const std::string& data_root) {
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  kiv::Result<uint64_t> start = kiv::platform::ReadStartTick(static_cast<pid_t>(pid));
  if (!start) return kiv::Fail(start.error());
  const hm::Nonce id = WorkerID(Worker{pid, *start});
  kiv::p2p::streamhost::ID16 folder_id{};
  std::memcpy(folder_id.data(), id.data(), id.size());
  const std::string folder =
      data_root + "/stream-generations/" + kiv::p2p::streamhost::GenerationFolderName(folder_id);
  kiv::Result<kiv::Secret> cert = ReadWhole(folder + "/shadow.crt");
  if (!cert) return kiv::Fail(cert.error());
  kiv::Result<kiv::Secret> key = ReadWhole(folder + "/shadow.key");
  if (!key) return kiv::Fail(key.error());
  kiv::Result<SSL_CTX*> made = ServerContext(cert->View(), key->View());
  key->Wipe();
  return made;
}

// Reads one line (at most 256 bytes) over TLS, without its newline; nothing on the connection's end.
std::optional<std::string> ReadLine(SSL* ssl) {
  std::string line;
  char c = 0;
  while (line.size() < 256 && SSL_read(ssl, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool WriteAll(SSL* ssl, std::string_view data) {
  return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// A Stream target's side of one connection after its preface: the handshake, the client's NLA
// line noted, one frame, then the session's bytes echoed.
void ServeTLS(int conn, SSL_CTX* tls, const kiv::platform::EventLog& events) {
  const auto note = [&](const std::string& text) {
    (void)events.ReportEvent("KIVHostStreamWorker", 1, kiv::platform::EventType::Information, text);
  };
  SSL* ssl = SSL_new(tls);
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, conn);
  if (SSL_accept(ssl) != 1) {
    note(OpenSSLError("tls refused"));
  } else {
    note("tls handshake");
    const std::optional<std::string> line = ReadLine(ssl);
    // Only an NLA line's user name is noted.
    if (line && line->rfind("nla ", 0) == 0 &&
        line->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_", 4) == std::string::npos) {
      note(*line);
      if (WriteAll(ssl, "frame\n")) {
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
          if (!WriteAll(ssl, std::string_view(buf, static_cast<size_t>(n)))) break;
        }
      }
    }
  }
  SSL_free(ssl);
}

// The stream worker stand-in: the one listener on 127.0.0.1:3391 until the stop control. Each
// connection's 40-byte preface is noted by its digest in the worker's event log ("preface
// <hex>"), where the broker's side looks for it; then the connection's bytes are echoed, or in
// the TLS modes served as a Stream target (ServeTLS).
int RunWorker() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(3391);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 1;
  const kiv::Context ctx = kiv::Context::Background();
  auto dispatcher = kiv::platform::ServiceControlDispatcher::Connect(ctx, "KIVHostStreamWorker");
  if (!dispatcher) return 1;
  kiv::platform::ServiceStatusReport running;
  running.state = kiv::platform::ServiceState::kRunning;
  running.controls_accepted = 0x1;
  if (!kiv::platform::ReportServiceStatus(running)) return 1;
  const kiv::Result<kiv::platform::Roots>& roots = kiv::platform::ProcessRoots();
  if (!roots) return 1;
  const kiv::platform::EventLog events = kiv::platform::EventLog::ForRoots(*roots);
  const std::string word = ModeWord(*roots).value_or("2");
  if (word == "?") return 1;
  const bool tls = word == "3" || word == "4";
  // A TLS write to a client that went (a refused certificate ends the client's side at once) is
  // that write's error, as in every program of the system.
  if (tls && !kiv::platform::BeginProgram()) return 1;
  const std::string data_root = roots->ProgramData() + "/RUZOzar";
  // "4": an identity of this worker's own making, which no offer of the host names.
  SSL_CTX* own = nullptr;
  if (word == "4") {
    kiv::Result<kiv::p2p::streamhost::RetainedTLSIdentity> made =
        kiv::p2p::streamhost::newRetainedTLSIdentity(kiv::SystemClock().Now());
    if (!made) return 1;
    kiv::Result<SSL_CTX*> context = ServerContext(made->certificate_pem, made->key_pem.View());
    made->key_pem.Wipe();
    if (!context) return 1;
    own = *context;
  }
  std::thread accepting([fd, &events, tls, own, &data_root] {
    std::vector<std::thread> connections;
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) break;
      connections.emplace_back([conn, &events, tls, own, &data_root] {
        std::array<std::byte, kiv::p2p::streamhost::kPrefaceSize> preface{};
        if (ReadFull(conn, preface.data(), preface.size())) {
          (void)events.ReportEvent("KIVHostStreamWorker", 1, kiv::platform::EventType::Information,
                                   "preface " + PrefaceDigest(kiv::ByteView(preface.data(), preface.size())));
          if (!tls) {
            // The session's bytes come back as they came.
            char buf[4096];
            for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) {
              if (::write(conn, buf, static_cast<size_t>(n)) != n) break;
            }
          } else if (own != nullptr) {
            ServeTLS(conn, own, events);
          } else if (kiv::Result<SSL_CTX*> generation = GenerationIdentity(data_root); !generation) {
            (void)events.ReportEvent("KIVHostStreamWorker", 1, kiv::platform::EventType::Error,
                                     "tls identity unreadable: " + generation.error().Text());
          } else {
            ServeTLS(conn, *generation, events);
            SSL_CTX_free(*generation);
          }
        }
        ::close(conn);
      });
    }
    for (std::thread& t : connections) t.join();
  });
  while (true) {
    kiv::Result<kiv::platform::ServiceControlRequest> next = (*dispatcher)->Next(ctx);
    if (!next || next->control == kiv::platform::kServiceControlStop) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  accepting.join();
  SSL_CTX_free(own);
  return 0;
}

bool IsWorkerImage() {
  char path[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string image(path, static_cast<size_t>(n));
  const std::string name = "/KIVHostStreamWorker.exe";
  return image.size() > name.size() && image.compare(image.size() - name.size(), name.size(), name) == 0;
}

// Waits (at most `limit`) for the service to be stopped.
bool WaitStopped(const kiv::platform::FileServiceManager& services, std::string_view name, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    kiv::Result<kiv::platform::ServiceStatus> st = services.QueryStatus(name);
    if (st && st->state == static_cast<uint32_t>(kiv::platform::ServiceState::kStopped)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int Run() {
  namespace platform = kiv::platform;
  const kiv::Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 1;
  const char* control = std::getenv("KIV_SERVICE_CONTROL");
  if (control == nullptr) return 1;
  const std::string control_path = control;
  Transcript transcript(roots->Under("/scripted-broker.log"));
  if (!transcript.ok()) return 1;
  platform::FileServiceManager services(roots->Under("/services"));
  platform::IdentityConfig ids = platform::DefaultFileIdentity();
  kiv::Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts();
  if (!accounts) return 1;
  ids.service_accounts = *accounts;
  kiv::Result<std::string> runtime_sid = hm::RuntimeSID(ids);
  if (!runtime_sid) return 1;
  hm::TokenPipeIdentity identity(ids);
  const hm::PipeEnvironment env = hm::PipeEnvironment::ForRoots(*roots, identity);
  auto pipes = hm::NewServerPipes(env, "\\\\.\\pipe\\KIVHost.Service.Ruri.v1", {*runtime_sid}, "S-1-5-18", 1);
  if (!pipes) {
    std::fprintf(stderr, "scripted broker: %s\n", pipes.error().Text().c_str());
    return 1;
  }
  hm::ServerPipe& pipe = *(*pipes)[0];

  const kiv::Context ctx = kiv::Context::Background();
  auto dispatcher = platform::ServiceControlDispatcher::Connect(ctx, "KIVHostBroker");
  if (!dispatcher) return 1;
  platform::ServiceStatusReport running;
  running.state = platform::ServiceState::kRunning;
  running.controls_accepted = 0x1;  // stop
  if (!platform::ReportServiceStatus(running)) return 1;

  hm::Mode mode = hm::kModeLocalVNC;
  if (const std::optional<std::string> word = ModeWord(*roots)) {
    if (*word == "1") {
      mode = hm::kModeNativeRDP;
    } else if (*word == "2" || *word == "3" || *word == "4") {
      mode = hm::kModeStream;
    } else {
      return 1;
    }
  }

  Serving state;
  std::thread server([&] { Serve(pipe, state, transcript, mode); });
  std::vector<std::unique_ptr<hm::ServerPipe>> stream_pipes;
  std::vector<std::thread> stream_servers;
  int code = 0;
  if (mode == hm::kModeStream) {
    // The worker service's process, started when it does not run (at most 20 s).
    auto running_worker = [&, noted = std::make_shared<std::set<uint32_t>>()]() -> std::optional<Worker> {
      const auto running = [](const kiv::Result<platform::ServiceStatus>& st) {
        return st && st->state == static_cast<uint32_t>(platform::ServiceState::kRunning);
      };
      kiv::Result<platform::ServiceStatus> st = services.QueryStatus("KIVHostStreamWorker");
      if (!running(st)) {
        if (!platform::StartService(ctx, control_path, "KIVHostStreamWorker")) return std::nullopt;
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
          st = services.QueryStatus("KIVHostStreamWorker");
          if (running(st)) break;
          std::this_thread::sleep_for(20ms);
        }
      }
      if (!running(st)) return std::nullopt;
      if (noted->insert(st->pid).second) {
        transcript.Line("worker running " + std::to_string(st->pid) + " " + std::to_string(st->start));
      }
      return Worker{st->pid, st->start};
    };
    if (!running_worker()) code = 1;
    for (const std::string& name : {std::string(kAdmissionPipe), std::string(kiv::host::linkpipes::kStreamEndpointPipe),
                                    kiv::host::linkpipes::StreamIngressPipeName(Instance())}) {
      if (code != 0) break;
      auto made = hm::NewServerPipes(env, name, {*runtime_sid}, "S-1-5-18", 1);
      if (!made) {
        std::fprintf(stderr, "scripted broker: %s: %s\n", name.c_str(), made.error().Text().c_str());
        code = 1;
        break;
      }
      stream_pipes.push_back(std::move((*made)[0]));
    }
    if (code == 0) {
      // A retired worker that still runs (the link that bound it went away) is stopped; the next
      // binding starts the worker service anew.
      auto retire_worker = [&](uint32_t pid, uint64_t start) {
        kiv::Result<platform::ServiceStatus> st = services.QueryStatus("KIVHostStreamWorker");
        if (!st || st->state != static_cast<uint32_t>(platform::ServiceState::kRunning) || st->pid != pid ||
            st->start != start) {
          return;
        }
        if (platform::ControlService(ctx, control_path, "KIVHostStreamWorker", {platform::kServiceControlStop, 0, 0}) &&
            WaitStopped(services, "KIVHostStreamWorker", 20s)) {
          transcript.Line("worker retired " + std::to_string(pid));
        }
      };
      stream_servers.emplace_back(
          [&, retire_worker] { ServeAdmission(*stream_pipes[0], state, transcript, mode, retire_worker); });
      stream_servers.emplace_back(
          [&, running_worker] { ServeStream(*stream_pipes[1], *stream_pipes[2], state, transcript, running_worker); });
    }
  }
  if (code == 0 && !platform::StartService(ctx, control_path, "RUZOzar")) code = 1;
  while (code == 0) {
    kiv::Result<platform::ServiceControlRequest> next = (*dispatcher)->Next(ctx);
    if (!next) {
      code = 1;
      break;
    }
    if (next->control != platform::kServiceControlStop) continue;
    transcript.Line("stop");
    platform::ServiceStatusReport stopping;
    stopping.state = platform::ServiceState::kStopPending;
    stopping.wait_hint_ms = 30000;
    (void)platform::ReportServiceStatus(stopping);
    // The lease withdrawn: the runtime fences its run and acknowledges the drain.
    state.lease = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !state.drained && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    if (!state.drained) code = 1;
    if (!platform::ControlService(ctx, control_path, "RUZOzar", {platform::kServiceControlStop, 0, 0}) ||
        !WaitStopped(services, "RUZOzar", 20s)) {
      code = 1;
    }
    break;
  }
  if (mode == hm::kModeStream &&
      (!platform::ControlService(ctx, control_path, "KIVHostStreamWorker", {platform::kServiceControlStop, 0, 0}) ||
       !WaitStopped(services, "KIVHostStreamWorker", 20s))) {
    code = 1;
  }
  state.closing = true;
  pipe.Close();
  for (auto& p : stream_pipes) p->Close();
  server.join();
  for (std::thread& t : stream_servers) t.join();
  return code;
}

}  // namespace

int main() { return IsWorkerImage() ? RunWorker() : Run(); }

#include "p2p/transport/sdp.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace kiv::p2p::transport {

const Error& ErrBadSDP() {
  static const Error e = Error::New("transport: invalid session description");
  return e;
}
const Error& ErrBadCandidate() {
  static const Error e = Error::New("transport: invalid candidate");
  return e;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : Split(s, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// RFC 8839's ice-char: ALPHA / DIGIT / "+" / "/".
bool IceChars(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

std::optional<Bytes> ParseFingerprint(std::string_view value) {
  auto words = Words(value);
  if (words.size() != 2 || Lower(words[0]) != "sha-256") return std::nullopt;
  auto pairs = Split(words[1], ':');
  if (pairs.size() != 32) return std::nullopt;
  Bytes out;
  for (auto p : pairs) {
    unsigned v = 0;
    if (p.size() != 2) return std::nullopt;
    auto [end, ec] = std::from_chars(p.data(), p.data() + 2, v, 16);
    if (ec != std::errc() || end != p.data() + 2) return std::nullopt;
    out.push_back(static_cast<std::byte>(v));
  }
  return out;
}

}  // namespace

std::string FingerprintSDPForm(ByteView digest) {
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", static_cast<unsigned>(digest[i]));
  }
  return out;
}

std::string NormalizeFingerprint(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string WriteSDP(const MediaSection& m, uint64_t session_id) {
  std::string s;
  s += "v=0\r\n";
  s += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", session_id);
  s += "s=-\r\nt=0 0\r\n";
  s += fmt::format("a=group:BUNDLE {}\r\n", m.mid);
  s += "a=msid-semantic: WMS\r\n";
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  s += fmt::format("a=ice-ufrag:{}\r\n", m.ufrag);
  s += fmt::format("a=ice-pwd:{}\r\n", m.pwd);
  s += "a=ice-options:trickle\r\n";
  s += fmt::format("a=fingerprint:sha-256 {}\r\n", FingerprintSDPForm(m.fingerprint));
  s += fmt::format("a=setup:{}\r\n", m.setup);
  s += fmt::format("a=mid:{}\r\n", m.mid);
  s += fmt::format("a=sctp-port:{}\r\n", m.sctp_port);
  s += fmt::format("a=max-message-size:{}\r\n", m.max_message_size);
  for (const auto& c : m.candidates) s += "a=" + c + "\r\n";
  return s;
}

Result<MediaSection> ParseSDP(std::string_view sdp) {
  if (sdp.size() > kMaxSDPBytes || sdp.empty()) return Fail(ErrBadSDP());
  MediaSection m;
  m.mid.clear();
  std::optional<Bytes> session_fp, media_fp;
  std::string session_ufrag, session_pwd, session_setup;
  int media_lines = 0;
  bool has_ufrag = false, has_pwd = false, has_setup = false, has_mid = false;
  uint16_t sctpmap_port = 0;   // the older form's port, whose a=sctpmap line must name the protocol
  bool sctpmap_named = false;
  bool first = true;
  for (auto line : Split(sdp, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return Fail(ErrBadSDP().Because(Error::New("malformed line")));
    if (first && line != "v=0") return Fail(ErrBadSDP().Because(Error::New("no version line")));
    first = false;
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'm') {
      ++media_lines;
      auto w = Words(value);
      // The current form names the protocol in the format ("UDP/DTLS/SCTP webrtc-datachannel");
      // the older one gives the SCTP port there ("DTLS/SCTP 5000") and names the protocol in
      // that port's a=sctpmap line.
      if (w.size() >= 4 && w[0] == "application" && w[2] == "DTLS/SCTP" && ParseNumber(w[3], m.sctp_port) &&
          m.sctp_port != 0) {
        sctpmap_port = m.sctp_port;
        continue;
      }
      if (w.size() < 4 || w[0] != "application" || w[2] != "UDP/DTLS/SCTP" || w[3] != "webrtc-datachannel") {
        return Fail(ErrBadSDP().Because(Error::New("no data-channel section")));
      }
      continue;
    }
    if (kind != 'a') continue;
    auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    bool media = media_lines > 0;
    if (name == "ice-ufrag") {
      if (!IceChars(arg, 4, 256)) return Fail(ErrBadSDP().Because(Error::New("bad ice-ufrag")));
      (media ? m.ufrag : session_ufrag) = std::string(arg);
      has_ufrag = true;
    } else if (name == "ice-pwd") {
      if (!IceChars(arg, 22, 256)) return Fail(ErrBadSDP().Because(Error::New("bad ice-pwd")));
      (media ? m.pwd : session_pwd) = std::string(arg);
      has_pwd = true;
    } else if (name == "fingerprint") {
      auto fp = ParseFingerprint(arg);
      // Only sha-256 is taken; another algorithm's line is passed over, a malformed sha-256 refused.
      if (!fp) {
        auto w = Words(arg);
        if (!w.empty() && Lower(w[0]) == "sha-256") return Fail(ErrBadSDP().Because(Error::New("bad fingerprint")));
        continue;
      }
      (media ? media_fp : session_fp) = std::move(*fp);
    } else if (name == "setup") {
      if (arg != "actpass" && arg != "active" && arg != "passive") {
        return Fail(ErrBadSDP().Because(Error::New("bad setup")));
      }
      (media ? m.setup : session_setup) = std::string(arg);
      has_setup = true;
    } else if (name == "mid" && media) {
      if (arg.empty() || arg.size() > 32) return Fail(ErrBadSDP().Because(Error::New("bad mid")));
      m.mid = std::string(arg);
      has_mid = true;
    } else if (name == "sctp-port" && media) {
      if (!ParseNumber(arg, m.sctp_port) || m.sctp_port == 0) return Fail(ErrBadSDP().Because(Error::New("bad sctp-port")));
    } else if (name == "sctpmap" && media && sctpmap_port != 0) {
      auto w = Words(arg);
      uint16_t port = 0;
      if (w.size() >= 2 && ParseNumber(w[0], port) && port == sctpmap_port && w[1] == "webrtc-datachannel") {
        sctpmap_named = true;
      }
    } else if (name == "max-message-size" && media) {
      if (!ParseNumber(arg, m.max_message_size)) return Fail(ErrBadSDP().Because(Error::New("bad max-message-size")));
    } else if (name == "candidate" && media) {
      std::string_view cand = value;
      if (!ParseCandidateLine(cand)) return Fail(ErrBadSDP().Because(Error::New("bad candidate")));
      m.candidates.emplace_back(cand);
    }
  }
  if (media_lines != 1) return Fail(ErrBadSDP().Because(Error::New("not exactly one media section")));
  if (sctpmap_port != 0 && !sctpmap_named) return Fail(ErrBadSDP().Because(Error::New("no data-channel section")));
  if (m.ufrag.empty()) m.ufrag = session_ufrag;
  if (m.pwd.empty()) m.pwd = session_pwd;
  if (m.setup.empty()) m.setup = session_setup;
  if (!has_ufrag || !has_pwd || m.ufrag.empty() || m.pwd.empty()) {
    return Fail(ErrBadSDP().Because(Error::New("no ICE credentials")));
  }
  if (!has_setup || m.setup.empty()) return Fail(ErrBadSDP().Because(Error::New("no setup")));
  auto fp = media_fp ? media_fp : session_fp;
  if (!fp) return Fail(ErrBadSDP().Because(Error::New("no sha-256 fingerprint")));
  m.fingerprint = std::move(*fp);
  if (!has_mid) m.mid = "0";
  return m;
}

bool IsMDNSAddress(std::string_view address) {
  return address.size() > 6 && Lower(address.substr(address.size() - 6)) == ".local";
}

Result<CandidateLine> ParseCandidateLine(std::string_view line) {
  if (line.size() > 1024 || line.find_first_of("\r\n") != std::string_view::npos) return Fail(ErrBadCandidate());
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) != "candidate:") return Fail(ErrBadCandidate());
  line.remove_prefix(10);
  auto w = Words(line);
  if (w.size() < 8 || w[6] != "typ") return Fail(ErrBadCandidate());
  CandidateLine c;
  c.foundation = std::string(w[0]);
  c.transport = Lower(w[2]);
  c.address = std::string(w[4]);
  c.type = std::string(w[7]);
  if (c.foundation.empty() || c.foundation.size() > 32 || !ParseNumber(w[1], c.component) || c.component < 1 ||
      c.component > 256 || !ParseNumber(w[3], c.priority) || !ParseNumber(w[5], c.port) || c.address.empty() ||
      c.address.size() > 255) {
    return Fail(ErrBadCandidate());
  }
  if (c.transport != "udp" && c.transport != "tcp") return Fail(ErrBadCandidate());
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") return Fail(ErrBadCandidate());
  for (std::size_t i = 8; i + 1 < w.size(); i += 2) {
    if (w[i] == "tcptype") c.tcptype = std::string(w[i + 1]);
  }
  return c;
}

sigwire::ICECandidate CandidateInit(std::string_view line, std::string_view ufrag) {
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  sigwire::ICECandidate c;
  c.Candidate = std::string(line);
  c.SdpMid = json::Field<std::string>("0");
  c.SdpMLineIndex = json::Field<std::uint16_t>(0);
  if (!ufrag.empty()) c.UsernameFragment = json::Field<std::string>(std::string(ufrag));
  return c;
}

}  // namespace kiv::p2p::transport

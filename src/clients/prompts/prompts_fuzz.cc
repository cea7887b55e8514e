// A certificate request as a hostile caller shapes it: the check never crashes, and what it lets
// through keeps every rule a prompt relies on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/prompts/prompts.h"

using namespace kiv;
using namespace kiv::clients::prompts;

namespace {

// Takes fields from the input: a length byte, then that many bytes.
struct Reader {
  std::string_view in;
  std::string Text() {
    if (in.empty()) return {};
    std::size_t n = static_cast<unsigned char>(in[0]) % 80;
    in.remove_prefix(1);
    n = std::min(n, in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
  std::uint8_t Byte() {
    if (in.empty()) return 0;
    const std::uint8_t b = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    return b;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  clients::vault::certtrust::PromptRequest q;
  q.AttemptID = r.Text();
  q.Generation = r.Byte() % 3;
  const char* protocols[] = {"rdp", "vnc", "ssh", ""};
  q.Protocol = protocols[r.Byte() % 4];
  q.Host = r.Text();
  q.Port = r.Byte() % 2 ? 0 : 3389;
  q.LogicalProfileID = r.Text();
  q.LeafSHA256 = std::string(r.Byte() % 2 ? 64 : r.Byte(), 'a');
  q.Change = r.Byte() % 2 ? "untrusted" : r.Text();
  for (int i = r.Byte() % 10; i > 0; --i) q.ValidationReasons.push_back(r.Text());
  const char* decisions[] = {"reject", "pin", "acceptOnce"};
  for (int i = r.Byte() % 5; i > 0; --i) q.AllowedDecisions.push_back(decisions[r.Byte() % 3]);
  if (r.Byte() % 2) {
    q.Logical.Namespace = r.Text();
    q.Logical.HostID = r.Text();
    q.Logical.ConnectorSHA256 = r.Text();
    q.Logical.Tag = r.Text();
  }
  Owner owner;
  owner.Document = "doc";
  owner.Session = "s";
  owner.Epoch = 1;
  owner.Generation = 1;
  owner.Current = [] { return true; };
  if (ValidCertificateRequest(q, owner)) {
    const bool logical = !q.Logical.IsZero();
    if (q.Generation != 1 || q.LeafSHA256.size() != 64 || q.AllowedDecisions.empty() ||
        q.AllowedDecisions.size() > 3 || q.ValidationReasons.size() > 8 || (q.Protocol != "rdp" && q.Protocol != "vnc") ||
        (logical && (q.Port != 0 || q.Host != q.Logical.HostID || q.AllowedDecisions.size() != 2)) ||
        (!logical && q.Port == 0)) {
      __builtin_trap();
    }
  }
  return 0;
}

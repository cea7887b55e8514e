#include "cmd/common/assembly.h"

#include <array>
#include <string_view>
#include <utility>

namespace kiv::cmd {

namespace {

// Each base variant with its AI form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAiForms{{
    {"desktop-rdp-v3", "desktop-rdp-ai-v3"},
    {"desktop-ssh-v3", "desktop-ssh-ai-v3"},
    {"desktop-vnc-v3", "desktop-vnc-ai-v3"},
    {"desktop-rdp-vnc-v3", "desktop-rdp-vnc-ai-v3"},
    {"mobile-rdp-v3", "mobile-rdp-ai-v3"},
    {"mobile-vnc-v3", "mobile-vnc-ai-v3"},
    {"mobile-manager-v3", "mobile-manager-ai-v3"},
    {"mobile-rdp-vnc-v3", "mobile-rdp-vnc-ai-v3"},
}};

std::string_view AiForm(std::string_view base) {
  for (const auto& [b, ai] : kAiForms) {
    if (b == base) return ai;
  }
  return {};
}

// The table read from right to left; a variant that is not an AI form is its own base.
std::string_view BaseOf(std::string_view variant) {
  for (const auto& [b, ai] : kAiForms) {
    if (ai == variant) return b;
  }
  return variant;
}

}  // namespace

Result<AssemblyCandidate> Candidate(const AssemblyInputs& in) {
  if (in.stream && in.family == kFamilyDesktop && !in.rdp) {
    return Fail(Error::New("desktop Stream requires RDP and configured Ruri"));
  }
  std::string_view base;
  if (in.family == kFamilyDesktop) {
    base = in.rdp ? (in.vnc ? "desktop-rdp-vnc-v3" : "desktop-rdp-v3") : (in.vnc ? "desktop-vnc-v3" : "desktop-ssh-v3");
  } else if (in.family == kFamilyMobile) {
    if (in.ssh) return Fail(Error::New("mobile SSH assembly unavailable"));
    const bool rdp = in.rdp || in.stream;
    base = rdp ? (in.vnc ? "mobile-rdp-vnc-v3" : "mobile-rdp-v3") : (in.vnc ? "mobile-vnc-v3" : "mobile-manager-v3");
  } else {
    return Fail(Error::New("unknown assembly family"));
  }
  return AssemblyCandidate{std::string(base), !AiForm(base).empty()};
}

Result<Assembly> Resolve(const AssemblyInputs& in) {
  auto candidate = Candidate(in);
  if (!candidate) return Fail(candidate.error());
  Assembly out;
  out.Base = candidate->base;
  out.Tasks = in.tasks && candidate->has_ai_form;
  out.Variant = out.Tasks ? std::string(AiForm(out.Base)) : out.Base;
  out.Stream = in.stream;
  if (BaseOf(out.Variant) != out.Base) return Fail(Error::New("assembly provider mismatch"));
  return out;
}

}  // namespace kiv::cmd

#include "clients/desktop/stream_custody.h"

#include <cstdio>

#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamsessions/open_errors.h"

namespace kiv::clients::desktop {

namespace {

std::string Kept(std::string_view reason) { return streamsecretpolicy::Reason(reason).Scalar(); }

}  // namespace

CustodyLineWriter StandardErrorWriter() {
  return [](std::string_view line) {
    std::string out(line);
    out += '\n';
    (void)std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

std::string streamCustodyCode(std::string_view reason) {
  if (reason.empty()) return streamsessions::streamCustodyCode("none");
  return streamsessions::streamCustodyCode(Kept(reason));
}

void writeStreamCustodyDiagnostic(const CustodyLineWriter& writer, std::string_view reason) {
  if (!writer) return;
  const std::string kept = Kept(reason);
  writer("KIV_STREAM_CUSTODY state=" + std::string(kept == "none" ? "ready" : "refused") + " reason=" + kept);
}

void custodyStartupReporter::report(const CustodyLineWriter& writer, std::string_view reason) {
  std::call_once(once_, [&] { writeStreamCustodyDiagnostic(writer, reason); });
}

void custodyStartupReporter::warnings(const CustodyLineWriter& writer, bool, bool, std::string_view,
                                      const std::vector<std::string>& warning_words) {
  std::lock_guard lock(mu_);
  for (const std::string& word : warning_words) {
    std::string kept = Kept(word);
    if (seen_.contains(kept)) continue;
    seen_.insert(kept);
    if (writer) writer("KIV_STREAM_CUSTODY state=warning reason=" + kept + " protection=weaker-crash-dumps");
  }
}

custodyStartupReporter& ProcessCustodyReporter() {
  static custodyStartupReporter* reporter = new custodyStartupReporter();
  return *reporter;
}

std::string streamLocalCustodyCode(desktopstate::Runtime& runtime) {
  streamsecretpolicy::Policy* policy = runtime.streamSecretPolicy.get();
  if (policy && streamsecretpolicy::Policy::Ready(policy)) return streamCustodyCode("native-unavailable");
  std::string word = policy ? std::string("retired") : runtime.streamCustodyReason;
  if (word.empty() || word == "none") word = "native-unavailable";
  return streamCustodyCode(word);
}

std::shared_ptr<sync::Signal> streamProtectionChanges(desktopstate::Runtime& runtime) {
  std::lock_guard lock(runtime.streamProtectionMu);
  if (!runtime.streamProtectionChanged) runtime.streamProtectionChanged = std::make_shared<sync::Signal>();
  return runtime.streamProtectionChanged;
}

void notifyStreamProtectionChanged(desktopstate::Runtime& runtime) {
  std::lock_guard lock(runtime.streamProtectionMu);
  if (runtime.streamProtectionChanged) runtime.streamProtectionChanged->Fire();
  runtime.streamProtectionChanged = std::make_shared<sync::Signal>();
}

}  // namespace kiv::clients::desktop

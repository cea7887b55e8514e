#include "clients/desktop/stream_custody.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"

namespace kiv::clients::desktop {
namespace {

struct Lines {
  CustodyLineWriter Writer() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::vector<std::string> lines;
};

TEST(StreamCustodyTest, CodesKeepTheVocabulary) {
  struct Row {
    std::string reason;
    std::string code;
  } rows[] = {
      {"", "STREAM_CREDENTIAL_CUSTODY"},
      {"none", "STREAM_CREDENTIAL_CUSTODY"},
      {"wer-exclusion-missing", "STREAM_CREDENTIAL_CUSTODY_WER_EXCLUSION_MISSING"},
      {"ifeo", "STREAM_CREDENTIAL_CUSTODY_IFEO"},
      {"WER-LOCALDUMPS", "STREAM_CREDENTIAL_CUSTODY_UNREADABLE"},
      {"anything-else", "STREAM_CREDENTIAL_CUSTODY_UNREADABLE"},
  };
  for (const Row& row : rows) EXPECT_EQ(streamCustodyCode(row.reason), row.code) << "'" << row.reason << "'";
}

TEST(StreamCustodyTest, TheStartUpLineIsWrittenOnceWhateverLaterReasonsSay) {
  custodyStartupReporter reporter;
  Lines out;
  reporter.report(out.Writer(), "");
  reporter.report(out.Writer(), "none");
  EXPECT_EQ(out.lines, std::vector<std::string>{"KIV_STREAM_CUSTODY state=refused reason=unreadable"});
  Lines ready;
  writeStreamCustodyDiagnostic(ready.Writer(), "none");
  EXPECT_EQ(ready.lines, std::vector<std::string>{"KIV_STREAM_CUSTODY state=ready reason=none"});
}

TEST(StreamCustodyTest, EachWarningReasonIsWrittenOncePerReporter) {
  custodyStartupReporter first, second;
  Lines a, b;
  first.warnings(a.Writer(), true, false, "none", {"ifeo"});
  first.warnings(a.Writer(), true, false, "none", {"ifeo", "no-such-word"});
  second.warnings(b.Writer(), true, false, "none", {"ifeo"});
  EXPECT_EQ(a.lines, (std::vector<std::string>{
                         "KIV_STREAM_CUSTODY state=warning reason=ifeo protection=weaker-crash-dumps",
                         "KIV_STREAM_CUSTODY state=warning reason=unreadable protection=weaker-crash-dumps"}));
  EXPECT_EQ(b.lines.size(), 1u) << "another Runtime's reporter writes its own warnings";
}

TEST(StreamCustodyTest, TheLocalCodeWithoutAPolicyComesFromTheRecordedReason) {
  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.streamCustodyReason = "none";
  EXPECT_EQ(streamLocalCustodyCode(runtime), "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE");
  runtime.streamCustodyReason = "";
  EXPECT_EQ(streamLocalCustodyCode(runtime), "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE");
  runtime.streamCustodyReason = "traceback-config";
  EXPECT_EQ(streamLocalCustodyCode(runtime), "STREAM_CREDENTIAL_CUSTODY_TRACEBACK_CONFIG");
}

TEST(StreamCustodyTest, ANotificationWakesTheWaitersOfTheOldSignalAndInstallsANewOne) {
  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  std::shared_ptr<sync::Signal> first = streamProtectionChanges(runtime);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, streamProtectionChanges(runtime)) << "one signal until a notification";
  EXPECT_FALSE(first->Fired());
  notifyStreamProtectionChanged(runtime);
  EXPECT_TRUE(first->Fired());
  std::shared_ptr<sync::Signal> next = streamProtectionChanges(runtime);
  EXPECT_NE(next, first);
  EXPECT_FALSE(next->Fired());
}

}  // namespace
}  // namespace kiv::clients::desktop

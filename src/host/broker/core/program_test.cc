#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int code = -1;
  std::string output;  // standard output and error together
};

// Runs the built program outside any service manager.
Outcome RunBroker(const std::string& args) {
  std::string command = "env -u NOTIFY_SOCKET -u KIV_SERVICE_CONTROL " KIV_BROKER_PROGRAM " " + args + " 2>&1";
  Outcome o;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return o;
  char buf[256];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  int status = ::pclose(p);
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  return o;
}

TEST(BrokerProgramTest, OutsideTheServiceManagerAndForUnknownCommandLinesExitsTwoSilently) {
  for (const std::string& args : {std::string(""), std::string("--help"), std::string("uninstall-state extra"),
                                  std::string("desktop-observer 1 pipe"), std::string("Cleanup-removed-stream-state"),
                                  std::string("unattended-stream")}) {
    SCOPED_TRACE(args);
    Outcome o = RunBroker(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.output, "");
  }
}

}  // namespace

// The folder a link command's test runs in: "/tmp/<prefix><pid>-<test>" (cut to 80 characters),
// holding the state folder with the golden host key, beside the configuration's path; and a
// memory stream for what the command writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "base/durable/durable.h"
#include "contract/contract.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostadapter/policysession_testing.h"

namespace kiv::host::linkcmd::testing {

class CommandFolderTest : public ::testing::Test {
 protected:
  explicit CommandFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    // The program's entry loads the contract set, whose canonical forms the signatures use.
    ASSERT_TRUE(contract::InitializeContracts());
    root_ = "/tmp/" + prefix_ + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = root_.substr(0, 80);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    state_ = root_ + "/state";
    config_ = root_ + "/ruzozar.json";
    // The state folder with the host key the service's golden states are addressed to.
    ASSERT_TRUE(p2p::hostactivation::PrepareStateDir(state_));
    ASSERT_TRUE(
        durable::WriteFileAtomic(state_ + "/host.key", p2p::hostadapter::testing::HostKey().View(), {0600}));
    stream_ = ::open_memstream(&stream_buf_, &stream_size_);
  }
  void TearDown() override {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(stream_buf_);
    std::filesystem::remove_all(root_);
  }

  // What the command wrote to the stream so far.
  std::string Written() {
    std::fflush(stream_);
    return std::string(stream_buf_, stream_size_);
  }

  std::string root_, state_, config_;
  FILE* stream_ = nullptr;

 private:
  std::string prefix_;
  char* stream_buf_ = nullptr;
  size_t stream_size_ = 0;
};

}  // namespace kiv::host::linkcmd::testing

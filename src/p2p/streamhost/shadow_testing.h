// Starting a real RDP shadow server for tests: an Xvfb display of its own and freerdp-shadow-cli
// serving it on a loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/outbound/outbound_testing.h"

namespace kiv::p2p::streamhost::testing {

// A display whose lock file no other server holds.
int FreeDisplay();

// Waits (real time) until something accepts TCP connections at 127.0.0.1:port.
bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit);

// The display number an "Xvfb -displayfd 1" prints once it serves; empty if none came in 10 s.
std::string DisplayOf(outbound::testing::Process& xvfb);

// An Xvfb serving a 640x480 display no lock file claims; another server taking the display
// first makes it print no number, so the next free one is tried, three times at most. *display
// is the number, or empty when none started.
std::unique_ptr<outbound::testing::Process> StartXvfb(std::string* display);

// freerdp-shadow-cli on 127.0.0.1:port shadowing the display, with the extra arguments, run
// under "env" with the extra variables ("NAME=value"). On a loaded machine the server now and
// then fails to open a fresh display and exits; it is started again, three times at most.
// Returns the listening server, or null with every attempt's output in *failures.
std::unique_ptr<outbound::testing::Process> StartShadowServer(const std::string& display, std::uint16_t port,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env,
                                                              std::string* failures);

}  // namespace kiv::p2p::streamhost::testing

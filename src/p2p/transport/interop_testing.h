// Independent data-channel peers for interop tests, each in a network namespace of its own.
//
// The test machine may have addresses of its own beyond loopback, and neither outside peer
// gathers loopback candidates, so every meeting runs over a private link made for it: two
// namespaces, the agent's and the peer's, joined by a veth pair with a /30 of 10.77.x.0. The test
// thread enters the agent's namespace while it builds and drives the agent (the stack's threads
// start from it and stay there), and the peer is started inside the other one. Nothing else is
// reachable from either side. Names carry the process id; namespaces left by a process that died
// are removed (with what still runs in them) when the next link is made.
//
// The peers: the browser (Debian's chromium, headless, driven over its DevTools pipe; the
// program is KIV_CHROMIUM when set, else "chromium" on PATH) running testdata/interop_peer.html,
// and aiortc (Debian's, by /usr/bin/python3) running testdata/interop_peer.py. Both take the same
// JSON commands and give the same events, described in those files. A peer that cannot start
// fails the test; it never skips.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/outbound/outbound_testing.h"

namespace kiv::p2p::transport::interop {

// Runs argv to its end; its exit status and what it printed.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult Run(const std::vector<std::string>& argv);

// A new folder under /tmp, removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Two namespaces joined by a veth pair; removed, with the pair, on destruction.
class NetnsLink {
 public:
  NetnsLink();
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  bool ok() const { return ok_; }
  const std::string& agent_ns() const { return agent_ns_; }
  const std::string& peer_ns() const { return peer_ns_; }
  const std::string& agent_ip() const { return agent_ip_; }  // 10.77.x.1
  const std::string& peer_ip() const { return peer_ip_; }    // 10.77.x.2

  // The calling thread in the agent's namespace until the guard ends; threads it starts
  // meanwhile, and the programs it spawns, stay in that namespace.
  class Inside : public outbound::testing::NetnsThread {
   public:
    explicit Inside(const NetnsLink& link) : NetnsThread(link.agent_ns()) {}
  };

 private:
  std::string agent_ns_, peer_ns_, agent_ip_, peer_ip_;
  bool ok_ = false;
};

// A program of the test in a process group of its own, its standard error in a file, talking to
// the test over one socket that it reads at descriptor `in_fd` and writes at `out_fd`. The group
// is ended (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int in_fd, int out_fd, const std::string& stderr_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // The test's end of the socket (closed by the owner, after the child has gone).
  int fd() const { return fd_; }
  // Ends what the child reads.
  void CloseInput();
  // The last bytes of its standard error, for failure messages.
  std::string StderrTail() const;

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::string stderr_path_;
};

// An outside peer: commands with their replies, and the events it reports.
class OutsidePeer {
 public:
  virtual ~OutsidePeer();
  // Sends a command and waits (bounded) for its reply; an error reply or a time-out is an error
  // text in the result.
  struct Reply {
    std::optional<boost::json::value> value;
    std::string error;
  };
  Reply Call(boost::json::object cmd, std::chrono::milliseconds limit = std::chrono::milliseconds(20'000));
  // Sends a command without waiting; an error reply lands in Failures().
  void Post(boost::json::object cmd);
  // The next event, or none after limit.
  std::optional<boost::json::object> NextEvent(std::chrono::milliseconds limit);
  std::vector<std::string> Failures();
  // What the peer's program wrote to its standard error (its end), for failure messages.
  virtual std::string Diagnostics() const = 0;

 protected:
  // Writes one command carrying its id.
  virtual bool Write(std::int64_t id, const boost::json::object& cmd) = 0;
  // Called by the reading thread with each reply and event.
  void Deliver(std::int64_t id, Reply reply);
  void Event(boost::json::object ev);
  void ReaderEnded(std::string why);
  std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::optional<Reply>> waiting_;
  std::map<std::int64_t, bool> posted_;
  std::deque<boost::json::object> events_;
  std::vector<std::string> failures_;
  std::optional<std::string> ended_;
};

// Starts the browser peer in the namespace, its page loaded and attached; null (with a gtest
// failure) when it cannot start.
std::unique_ptr<OutsidePeer> StartBrowser(const std::string& netns);
// Starts the aiortc peer in the namespace; null (with a gtest failure) when it cannot start.
std::unique_ptr<OutsidePeer> StartAiortc(const std::string& netns);

// The bytes each way of an interop exchange: KIV_INTEROP_BYTES when set (the release run uses
// 64 MiB), else 4 MiB.
std::uint64_t ExchangeBytes();

}  // namespace kiv::p2p::transport::interop

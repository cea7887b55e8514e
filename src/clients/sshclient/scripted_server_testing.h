// Test helper: an SSH server of the tests' own on 127.0.0.1 (the SSH library's server side), for
// what no real server does on cue. It takes one connection and any public key, echoes the bytes
// of every direct TCP channel, and answers global requests as its options say.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "clients/sshclient/sshclient.h"
#include "clients/sshclient/sshd_testing.h"

namespace kiv::clients::sshclient::testing {

struct ScriptedServerOptions {
  // False: keepalive requests are never answered; remote forward requests are then refused at
  // once (held ones need this true).
  bool answer_keepalives = true;
  // True: remote forward requests are left unanswered until AnswerForwards grants them.
  bool hold_forwards = false;
  // Above 0 (with hold_forwards): on each remote forward request the server first opens this
  // many forwarded connections to the port asked for.
  int flood = 0;
  // Above 0: once the client is in, the server opens this many session channels toward it, which
  // a client never takes; they stay unanswered.
  int junk_opens = 0;
  // Above 0: on each cancel of a remote forward the server, having answered it, opens this many
  // forwarded connections to the port cancelled (connections that reached its listener just
  // before the cancel).
  int after_cancel = 0;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedServerOptions options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // An endpoint for this server accepting its host key.
  Endpoint Hop() const;
  int Port() const { return port_; }

  // The forwarded connections opened for remote forward requests: how many the client took
  // (confirmed), refused, and closed after taking them.
  struct Flood {
    int taken = 0;
    int refused = 0;
    int closed = 0;
  };
  Flood FloodSeen() const;
  // Grants the remote forward requests held, and every later one at once.
  void AnswerForwards() { answer_.store(true); }
  // Global requests received: remote forwards, their cancels, and keepalives (counted only when
  // they are left unanswered).
  int forward_requests() const { return forward_requests_.load(); }
  int cancels() const { return cancels_.load(); }
  int keepalives() const { return keepalives_.load(); }

 private:
  struct Connection;
  void Run();
  void Serve(Connection& c);

  ScriptedServerOptions options_;
  TempDir dir_;
  std::string key_pem_;  // the client's key
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> answer_{false};
  std::atomic<int> forward_requests_{0}, cancels_{0}, keepalives_{0};
  mutable std::mutex mu_;  // guards flood_
  Flood flood_;
  std::thread thread_;
};

}  // namespace kiv::clients::sshclient::testing

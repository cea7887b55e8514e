// Test support: finds secrets left behind in freed memory.
//
// Linking this library replaces the program's global operator new and delete (every form:
// plain, array, nothrow, sized, aligned). The replacements take their memory from malloc and
// give it back with free, so the sanitizers that intercept malloc keep watching it. While a
// FreedMemoryScan is alive, every block handed to operator delete is searched, before it is
// freed, for any kWindow consecutive bytes of the scan's secret; each block that holds such a
// run counts as one hit. A test binary that links it should test nothing else, since the whole
// program runs on the replaced allocator.
//
//   FreedMemoryScan scan(AsBytes(token));
//   { auto m = Decode(frame); }  // everything Decode freed, the message included
//   EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/bytes/bytes.h"

namespace kiv::testing {

class FreedMemoryScan {
 public:
  // The length of the runs searched for: a block holding fewer consecutive bytes of the secret
  // is not a hit.
  static constexpr std::size_t kWindow = 8;
  static constexpr std::size_t kMaxSecret = 16384;

  // kPlain: the secret's bytes as they are. kMasked: the secret masked by any repeating
  // four-byte key (as a WebSocket client masks what it sends), found by the differences of
  // bytes four apart; a block then holds a run when kWindow + 4 consecutive bytes match.
  enum class Form { kPlain, kMasked };

  // Starts scanning for `secret` (kWindow to kMaxSecret bytes; kWindow + 4 at least when
  // masked). One scan at a time per process; a second one, or a secret of another size, aborts
  // the program.
  explicit FreedMemoryScan(ByteView secret, Form form = Form::kPlain);
  // Stops scanning.
  ~FreedMemoryScan();
  FreedMemoryScan(const FreedMemoryScan&) = delete;
  FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

  // Blocks freed since the scan began that still held a run of the secret.
  std::size_t Hits() const;
  // The hits for a failure message: their count and the sizes of the first blocks.
  std::string Report() const;

  // Searches a block that an allocator of its own is about to free (OpenSSL's, given through
  // CRYPTO_set_mem_functions), counting it as a block of operator delete would count.
  static void ScanBlock(void* p, std::size_t n);
};

// The peers a scanned program talks to (a service, a proxy) run in a child process: on the
// program's own allocator their copies of the secret would count as its own. The child is forked
// at once, so make it before the program starts any thread (in a test environment's SetUp). It
// runs `serve`, which writes what the parent needs to `out` (one line each) and may run for as
// long as it likes: the child is killed when the ForkedPeer goes, and when the parent dies.
class ForkedPeer {
 public:
  explicit ForkedPeer(const std::function<void(int out)>& serve);
  ~ForkedPeer();
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;
  // The next line the child wrote, without its line break; empty when none came within 30 s.
  std::string ReadLine();
  // Writes one line to `out` (for the child).
  static void WriteLine(int out, const std::string& line);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

}  // namespace kiv::testing

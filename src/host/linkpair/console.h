// The host console: the one reader of the operator's input (standard input, or the host
// manager's command pipe), the typed-token approval prompt, and an enrolment the operator may
// restart by typing "add-access-device".
//
// Lines are read one byte at a time, so no byte of a later line is taken ahead of its own line,
// and each line carries the time its first byte arrived: a line typed before a prompt never
// answers it.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/pairing/accessrecords.h"

namespace kiv::host::linkpair {

// "Host console closed": the input ended (or was refused) and no queued line is left.
const Error& ErrConsoleClosed();
// "Host enrollment cancelled": the operator typed anything but the approval token.
const Error& ErrEnrollmentCancelled();

inline constexpr std::size_t kConsoleQueue = 16;
inline constexpr std::size_t kConsoleLineMax = 1024;

struct consoleLine {
  std::string text;  // without its line end
  Time began;        // when its first byte was read
};

// Reads one byte at a time from a descriptor; a read waits for a byte, the end of the source or
// the end of the context. The first byte read while `began` is zero sets it.
class consoleLineReader {
 public:
  consoleLineReader(int in, Clock& clock) : in_(in), clock_(clock) {}
  // 1 for a byte, 0 at the end of the source; an empty buffer returns 0 at once.
  Result<std::size_t> Read(const Context& ctx, std::span<char> buf);
  Time TakeBegan();

 private:
  int in_;
  Clock& clock_;
  Time began_;
};

class consoleInput {
 public:
  // Starts the reader task on `source`, which it reads until it ends, fails, gives a line over
  // 1,024 bytes, finds 16 lines waiting unread, or ctx ends. The descriptor stays the caller's.
  static std::shared_ptr<consoleInput> newConsoleInput(const Context& ctx, int source);
  ~consoleInput();
  consoleInput(const consoleInput&) = delete;
  consoleInput& operator=(const consoleInput&) = delete;

  // The next line, trimmed of white space, whose first byte came after `after` (a zero `after`
  // takes any line). An earlier line is dropped and `reprompt` (when given) runs. Failures: the
  // context's error, ErrConsoleClosed once the reader ended and the queue is empty, reprompt's.
  Result<std::string> readAfterPrompt(const Context& ctx, Time after, const std::function<Status()>& reprompt);
  Result<std::string> readAfter(const Context& ctx, Time after);

  // The approval prompt: a fresh "approve <32 hex digits>" token must be typed after the prompt
  // appeared, exactly; any other line fails with ErrEnrollmentCancelled.
  Status confirm(const Context& ctx, FILE* out, const p2p::pairing::AccessDeviceRequest& request);

  // Restarts the running enrolment (cancels its context); false when none runs.
  bool retryCurrent();
  // What a "help" line runs: with one set, such a line (trimmed of white space) is taken by the
  // reader and never queued, whatever waits for a line (an approval prompt included).
  void SetHelp(std::function<void()> help);
  // What a line runs while an enrolment waits for its device (no approval prompt showing), given
  // the line trimmed of white space: true when it took the line, which is then never queued.
  // "help" and "add-access-device" are taken before it.
  void SetWhileEnrolling(std::function<bool(const std::string&)> take);
  // Runs `enrolment`, again with a fresh context each time the operator restarts it; the result
  // of the run that was not restarted.
  Status enroll(const Context& ctx, const std::function<Status(const Context&)>& enrolment);

  // Stops the reader and waits for it to end (what an input closer does).
  void Close();
  // Waits until the reader has ended.
  void WaitDone();

 private:
  consoleInput(const Context& ctx, int source);
  void ReaderTask();
  // Queues a line; false when the queue is full or the context ended (the reader then ends).
  bool Queue(consoleLine line);
  // Runs the while-enrolling hook on a line when an enrolment waits for its device.
  bool TakeWhileEnrolling(const std::string& word);

  std::pair<Context, Canceler> ctx_;
  int source_;
  std::mutex lines_mu_;
  std::condition_variable_any lines_cv_;
  std::deque<consoleLine> lines_;
  bool closed_ = false;  // the reader ended: no more lines
  std::mutex mu_;        // over retry_, help_, while_enrolling_ and prompting_
  std::function<void()> retry_;
  std::function<void()> help_;
  std::function<bool(const std::string&)> while_enrolling_;
  bool prompting_ = false;  // an approval prompt waits for its token
  std::mutex join_mu_;
  std::thread reader_;
};

// Flushes the writer when it can be flushed.
Status flushConsolePrompt(FILE* out);

}  // namespace kiv::host::linkpair

// Memory and time of the raw check on number-dense documents at the largest byte limit any entry
// gets. Each measure runs in a forked child, so that it starts clean: the child counts the heap
// bytes it holds (this binary's operator new and delete count while a measure runs), resets its
// peak resident set, and leaves at once with a distinct status when the heap passes its budget,
// so a check that grows with the square of the document fails fast instead of exhausting the
// machine.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/raw_limits.h"
#include "contract/contractset/files.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
int64_t g_budget = 0;
constexpr int kOverBudget = 97;

void* Allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    const int64_t live = g_live += static_cast<int64_t>(malloc_usable_size(p));
    if (live > g_peak.load(std::memory_order_relaxed)) g_peak.store(live, std::memory_order_relaxed);
    if (g_budget > 0 && live > g_budget) _exit(kOverBudget);
  }
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed)) g_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace kiv::contract::boundary {
namespace {

using contractset::ContractId;

// The largest byte limit of any entry: the desktop-connect-ai v3 reply.
const std::string kReply = ContractId("/contracts/client/entries/desktop-connect-ai/v3/reply");
const char kReplyOperation[] = "ipc.desktop-connect-ai-v3.reply";

struct Shape {
  const char* name;
  // The document of about `bytes` bytes.
  std::string (*make)(size_t bytes);
  // The reply entry's one row, without its entryUri member, or none.
  const char* row;
  const char* code;
};

// A member name of half the document above an array of ones: each number's pointer repeats it.
std::string LongKeyArray(size_t bytes) {
  std::string doc = "{\"" + std::string(bytes / 2, 'k') + "\":[1";
  while (doc.size() + 4 < bytes) doc += ",1";
  return doc + "]}";
}

// Many members of the root, then the member a selector reads.
std::string WideRoot(size_t bytes) {
  std::string doc = "{";
  for (size_t i = 0; doc.size() + 32 < bytes; ++i) doc += "\"k" + std::to_string(i) + "\":1,";
  return doc + "\"kind\":\"n\"}";
}

// The same below a member with a long name, which a selector takes from each number's path.
std::string WideLongKey(size_t bytes) {
  std::string doc = "{\"" + std::string(bytes / 2, 'k') + "\":{";
  for (size_t i = 0; doc.size() + 32 < bytes; ++i) doc += "\"k" + std::to_string(i) + "\":1,";
  return doc + "\"kind\":\"n\"}}";
}

const Shape kShapes[] = {
    // Refused at its first number: the reply entry has no rows here.
    {"long key, refused", LongKeyArray, nullptr, "NUMERIC_POLICY_MISSING"},
    // Every number judged; the selector runs along the number's own path.
    {"long key, judged", LongKeyArray,
     R"({"instancePointerPattern":"/*/*","numericKind":"integer","minimum":0,
         "unionSelector":{"instancePointer":"/*/0","const":1}})",
     ""},
    {"wide root", WideRoot,
     R"({"instancePointerPattern":"/*","numericKind":"integer","unionSelector":{"instancePointer":"/kind","const":"n"}})",
     ""},
    {"wide member with a long name", WideLongKey,
     R"({"instancePointerPattern":"/*/*","numericKind":"integer",
         "requiredSelectors":[{"instancePointer":"/*/kind","const":"n"},{"instancePointer":"/*/k0","const":1}]})",
     ""},
};

NumericPolicy PolicyOf(const Shape& s) {
  std::string file = R"({"rows":[)";
  if (s.row) {
    std::string row = s.row;
    file += "{\"entryUri\":\"" + kReply + "\"," + row.substr(1);
  }
  file += "]}";
  kiv::Result<NumericPolicy> p = NumericPolicy::Decode(file);
  EXPECT_TRUE(p) << s.name;
  return p ? std::move(*p) : NumericPolicy();
}

struct Measure {
  int status = -1;           // the child's exit status; kOverBudget when the heap passed its budget
  char code[64] = {};        // the code of the last run
  int64_t heap_peak = 0;     // the most heap bytes held at once beyond those held before
  int64_t rss_peak_kib = 0;  // growth of the resident set's peak
  int64_t cpu_us = 0;        // user and system time of all runs
};

int64_t CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

int64_t MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs the check on each document in a child, under a heap budget; with decode_only, only the
// decoding into the value model that the check starts with.
Measure InChild(const std::vector<std::string>& docs, const NumericPolicy& policy, RawLimits limits,
                int64_t budget, bool decode_only = false) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    // Start the resident set's peak afresh at the child's present size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const int64_t rss0 = MaxRssKiB();
    const int64_t cpu0 = CpuMicros();
    g_budget = budget;
    g_counting = true;
    for (const std::string& doc : docs) {
      if (decode_only) {
        kiv::Result<json::Value> v = json::DecodeStrict(
            doc, json::Limits(doc.size(), 128, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
        std::snprintf(m.code, sizeof m.code, "%s", v ? "" : "decode");
        continue;
      }
      RawOutcome out = ValidateRawWithPolicy(doc, kReply, kReplyOperation, limits.bytes, limits.depth, policy);
      std::snprintf(m.code, sizeof m.code, "%s", out.result.Code.c_str());
    }
    g_counting = false;
    m.cpu_us = CpuMicros() - cpu0;
    m.heap_peak = g_peak;
    m.rss_peak_kib = MaxRssKiB() - rss0;
    m.status = 0;
    const ssize_t n = write(fds[1], &m, sizeof m);
    _exit(n == static_cast<ssize_t>(sizeof m) ? 0 : 1);
  }
  close(fds[1]);
  Measure m;
  const ssize_t n = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof m)) m = Measure{};
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// The check holds the decoded document and a few bytes per value beside it; before, each number
// carried its own copy of its pointer (some 77 GB at this size for the long key). The budget and
// the bounds leave room for the decoded value, which takes tens of bytes per value of two bytes
// (more under the address sanitizer's allocator).
constexpr int64_t kHeapPerByte = 48;
constexpr int64_t kRssPerByte = 64;
// What the check may hold at once beyond the decoder's own peak, per document byte.
constexpr int64_t kHeapBeyondDecodePerByte = 4;

TEST(RawCheckMemoryTest, LinearAtTheLargestEntryLimit) {
  const RawLimits limits = EntryRawLimits(kReply, kReplyOperation, 0, 0);
  ASSERT_EQ(limits.bytes, 786432);
  for (const Shape& s : kShapes) {
    const NumericPolicy policy = PolicyOf(s);
    const std::string doc = s.make(static_cast<size_t>(limits.bytes));
    ASSERT_LE(doc.size(), static_cast<size_t>(limits.bytes)) << s.name;
    ASSERT_GT(doc.size(), static_cast<size_t>(limits.bytes) - 64) << s.name;
    const int64_t size = static_cast<int64_t>(doc.size());
    const Measure m = InChild({doc}, policy, limits, kHeapPerByte * size);
    if (m.status != 0) {
      ADD_FAILURE() << s.name << (m.status == kOverBudget ? ": the heap passed its budget" : ": the child failed");
      continue;
    }
    const Measure decode = InChild({doc}, policy, limits, kHeapPerByte * size, true);
    ASSERT_EQ(decode.status, 0) << s.name;
    EXPECT_EQ(std::string(m.code), s.code) << s.name;
    EXPECT_LE(m.heap_peak, kHeapPerByte * size) << s.name;
    EXPECT_LE(m.heap_peak, decode.heap_peak + kHeapBeyondDecodePerByte * size) << s.name;
    EXPECT_LE(m.rss_peak_kib * 1024, kRssPerByte * size) << s.name;
    auto times = [&](int64_t n) { return static_cast<double>(n) / static_cast<double>(size); };
    std::printf("%-30s %7lld bytes: heap peak %5.1f x (decoding alone %5.1f x), rss peak %5.1f x, %lld us\n",
                s.name, static_cast<long long>(size), times(m.heap_peak), times(decode.heap_peak),
                times(m.rss_peak_kib * 1024), static_cast<long long>(m.cpu_us));
  }
}

// One document at the limit costs about as much time as eight of an eighth of its size: work
// that grew with the square of the size would take eight times as long.
TEST(RawCheckMemoryTest, LinearTime) {
  const RawLimits limits = EntryRawLimits(kReply, kReplyOperation, 0, 0);
  for (const Shape& s : kShapes) {
    const NumericPolicy policy = PolicyOf(s);
    const std::string big = s.make(static_cast<size_t>(limits.bytes));
    const std::vector<std::string> small(8, s.make(static_cast<size_t>(limits.bytes) / 8));
    const int64_t budget = kHeapPerByte * static_cast<int64_t>(big.size());
    const Measure one = InChild({big}, policy, limits, budget);
    const Measure eight = InChild(small, policy, limits, budget);
    if (one.status != 0 || eight.status != 0) {
      ADD_FAILURE() << s.name << (one.status == kOverBudget ? ": the heap passed its budget" : ": a child failed");
      continue;
    }
    EXPECT_EQ(std::string(one.code), s.code) << s.name;
    EXPECT_EQ(std::string(eight.code), s.code) << s.name;
    // Some slack for a loaded machine and for caches, which favour the small documents.
    EXPECT_LE(one.cpu_us, 3 * eight.cpu_us + 20000) << s.name;
    std::printf("%-30s one of %zu bytes %lld us, eight of %zu bytes %lld us\n", s.name, big.size(),
                static_cast<long long>(one.cpu_us), small[0].size(), static_cast<long long>(eight.cpu_us));
  }
}

}  // namespace
}  // namespace kiv::contract::boundary

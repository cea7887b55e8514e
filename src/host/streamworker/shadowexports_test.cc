#include "host/streamworker/shadowexports.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/streamworker/gate_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {
namespace {

using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;
using testing::Binding;

bool IsCode(const Status& s, Code c) { return !s && Is(s.error(), CodeError(c)); }
template <class T>
bool IsCode(const Result<T>& r, Code c) { return !r && Is(r.error(), CodeError(c)); }

// What the fake library's exports saw.
struct Seen {
  std::vector<std::byte> block;
  uintptr_t owner = 0;
  std::vector<std::string> paths;
  uintptr_t prepare_answer = 0x51;
  uintptr_t start_answer = 1;
  bool unset_current_in_start = false;
};
Seen g_seen;
bool g_current = true;

uintptr_t FakePrepare(uintptr_t block) {
  const auto* b = reinterpret_cast<const std::byte*>(block);
  g_seen.block.assign(b, b + streamtypes::kStreamPrepareBlockSize);
  return g_seen.prepare_answer;
}
uintptr_t FakeStart(uintptr_t owner, uintptr_t root, uintptr_t sam, uintptr_t cert, uintptr_t key) {
  g_seen.owner = owner;
  for (uintptr_t p : {root, sam, cert, key}) g_seen.paths.emplace_back(reinterpret_cast<const char*>(p));
  if (g_seen.unset_current_in_start) g_current = false;
  return g_seen.start_answer;
}
uintptr_t FakeControl(uintptr_t) { return 1; }

std::map<std::string, void*> AllExports() {
  return {{"kiv_stream_worker_prepare", reinterpret_cast<void*>(&FakePrepare)},
          {"kiv_stream_worker_start", reinterpret_cast<void*>(&FakeStart)},
          {"kiv_stream_worker_fence", reinterpret_cast<void*>(&FakeControl)},
          {"kiv_stream_worker_alive", reinterpret_cast<void*>(&FakeControl)},
          {"kiv_stream_worker_destroy", reinterpret_cast<void*>(&FakeControl)},
          {"kiv_stream_worker_quiesce", reinterpret_cast<void*>(&FakeControl)},
          {"kiv_stream_worker_failure", reinterpret_cast<void*>(&FakeControl)}};
}

std::function<void*(std::string_view)> Lookup(std::map<std::string, void*> table) {
  return [table](std::string_view name) -> void* {
    auto it = table.find(std::string(name));
    return it == table.end() ? nullptr : it->second;
  };
}

TEST(ShadowExports, SixAreRequiredAndTheFailureCodeIsOptional) {
  auto all = ResolveShadowExports(Lookup(AllExports()));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->prepare, &FakePrepare);
  EXPECT_EQ(all->start, &FakeStart);
  EXPECT_NE(all->control.failure, nullptr);

  auto without_failure = AllExports();
  without_failure.erase("kiv_stream_worker_failure");
  auto optional = ResolveShadowExports(Lookup(without_failure));
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ(optional->control.failure, nullptr);
  // Its failure code is then always 0.
  NativeLibrary library(optional->control, 0x51);
  EXPECT_EQ(library.FailureCode(), 0u);

  for (const char* required : {"kiv_stream_worker_prepare", "kiv_stream_worker_start", "kiv_stream_worker_fence",
                               "kiv_stream_worker_alive", "kiv_stream_worker_destroy", "kiv_stream_worker_quiesce"}) {
    SCOPED_TRACE(required);
    auto table = AllExports();
    table.erase(required);
    EXPECT_TRUE(IsCode(ResolveShadowExports(Lookup(table)), Code::kNotReady));
  }
}

TEST(ShadowExports, PrepareGetsTheBlockOfTheHandoffsBindingAndPixels) {
  g_seen = Seen{};
  WorkerPixels pixels;
  pixels.section = 17;
  pixels.binding.agent.fill(0x61);
  pixels.binding.console = 0x0102030405060708ull;
  pixels.binding.desktop = 2;
  pixels.binding.width = 4096;
  pixels.binding.height = 2160;
  std::array<uint64_t, streamtypes::kStreamWorkerCallbackCount> callbacks{};
  for (size_t i = 0; i < callbacks.size(); ++i) callbacks[i] = 0x1000 + i;
  const auto block = PrepareBlockFor(Binding(), pixels, callbacks);
  auto owner = PrepareShadowLibrary(&FakePrepare, block);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, 0x51u);
  // The library saw exactly the encoded block, with the binding's Epoch, Generation and Revision.
  const auto want = streamtypes::EncodeStreamPrepareBlock(block);
  ASSERT_EQ(g_seen.block.size(), streamtypes::kStreamPrepareBlockSize);
  EXPECT_EQ(std::memcmp(g_seen.block.data(), want.data(), streamtypes::kStreamPrepareBlockSize), 0);
  EXPECT_EQ(block.epoch, Binding().Epoch);
  EXPECT_EQ(block.desktopEpoch, Binding().Generation);
  EXPECT_EQ(block.revision, Binding().Revision);
  EXPECT_EQ(block.section, 17u);
  EXPECT_EQ(block.pixels, pixels.binding);
  g_seen.prepare_answer = 0;
  EXPECT_TRUE(IsCode(PrepareShadowLibrary(&FakePrepare, block), Code::kNotReady));
}

TEST(ShadowExports, StartCases) {
  struct Case {
    const char* what;
    bool current_before;
    bool unset_current_in_start;
    uintptr_t answer;
    std::string key;
    std::optional<Code> want;  // none: success
    bool called;
  };
  const std::vector<Case> cases = {
      {"listening", true, false, 1, "/proc/self/fd/9", std::nullopt, true},
      {"not current before", false, false, 1, "/proc/self/fd/9", Code::kNotReady, false},
      {"the start answers 0", true, false, 0, "/proc/self/fd/9", Code::kNotReady, true},
      {"no longer current after the start", true, true, 1, "/proc/self/fd/9", Code::kNotReady, true},
      {"a path holding a zero byte", true, false, 1, std::string("/proc/self/fd/9\0x", 17), Code::kCustody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen = Seen{};
    g_seen.start_answer = c.answer;
    g_seen.unset_current_in_start = c.unset_current_in_start;
    g_current = c.current_before;
    NativeExports control;
    control.fence = &FakeControl;
    NativeLibrary library(control, 0x77);
    ShadowMaterialPaths paths{"/data/stream-generations/G", "/proc/self/fd/6", "/proc/self/fd/7", c.key};
    Status got = StartShadowServer(library, &FakeStart, paths, [] { return g_current; });
    if (c.want) {
      EXPECT_TRUE(IsCode(got, *c.want));
    } else {
      EXPECT_TRUE(got.has_value());
    }
    EXPECT_EQ(!g_seen.paths.empty(), c.called);
    if (c.called) {
      EXPECT_EQ(g_seen.owner, 0x77u);
      EXPECT_EQ(g_seen.paths, (std::vector<std::string>{paths.root, paths.sam, paths.cert, paths.key}));
    }
  }
}

}  // namespace
}  // namespace kiv::host::streamworker

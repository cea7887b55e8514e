// The library's JSON leaves no copy in freed memory when a payload is encoded or decoded (in
// zlib's blocks or in the buffers the JSON is inflated into, on success and on failure), and an
// inflated payload never grows past the library's limit. This binary runs on the scanning
// allocator of freed_scan_testing; AddressSanitizer's allocator hooks also show it the blocks
// freed straight to malloc's free (zlib's own allocator uses it) and the size of every block asked
// for.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/records.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator interface (its header does not ship with g++).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace kiv::clients::devicelibrary {
namespace {

using ::kiv::testing::FreedMemoryScan;

// The largest block asked for while `g_watching` is set.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

#if defined(__SANITIZE_ADDRESS__)
void OnMalloc(const volatile void*, std::size_t n) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
// Runs before the block is released, while its bytes are still there. A block freed through
// operator delete is searched twice (there and here); a scan that finds nothing is unaffected.
void OnFree(const volatile void* p) {
  FreedMemoryScan::ScanBlock(const_cast<void*>(p), __sanitizer_get_allocated_size(p));
}
const bool kHooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#else
const bool kHooked = false;
#endif

const std::string kMarker = "Vq3ZpL8wKx2NmT7rB5yHd4Jc";

// About 600 KiB of JSON that holds the marker throughout: more than zlib's window, and more than
// a buffer that starts small grows to at once.
std::string MarkedJSON() {
  std::string json = "{\"notes\":\"";
  while (json.size() < (600u << 10)) json += kMarker;
  json += "\"}";
  return json;
}

// A framed payload of `n` bytes of 'a', compressed as the library compresses, without ever
// holding the n bytes.
Bytes PayloadOfSize(std::size_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(AsBytes(kPayloadMagic).begin(), AsBytes(kPayloadMagic).end());
  const std::string chunk(1u << 16, 'a');
  Bytes piece(1u << 16);
  std::size_t left = n;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t take = std::min(left, chunk.size());
    if (z.avail_in == 0) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      z.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(piece.size());
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(piece.size() - z.avail_out));
  }
  deflateEnd(&z);
  return out;
}

// Overwrites the length a gzip stream's trailer gives (its last four bytes, little-endian).
void SetTrailerLength(Bytes& payload, uint32_t length) {
  for (std::size_t i = 0; i < 4; ++i) {
    payload[payload.size() - 4 + i] = static_cast<std::byte>(length >> (8 * i));
  }
}

TEST(DevicePayloadFreedMemory, EncodingAndDecodingLeaveNoCopyOfTheJSON) {
  ASSERT_TRUE(kHooked) << "needs AddressSanitizer's allocator hooks";
  const std::string json = MarkedJSON();
  Bytes payload;
  {
    FreedMemoryScan scan(AsBytes(kMarker));
    Result<Bytes> encoded = encodeDevicePayload(json);
    ASSERT_TRUE(encoded);
    payload = std::move(*encoded);
    EXPECT_EQ(scan.Hits(), 0u) << "encode: " << scan.Report();
  }
  Bytes understated = payload;  // inflating outgrows the room the trailer asks for
  SetTrailerLength(understated, 1000);
  Bytes truncated(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(payload.size() / 2));
  struct Case {
    const char* name;
    const Bytes* payload;
    bool decodes;
  } cases[] = {
      {"whole", &payload, true},
      {"trailer understates the length", &understated, false},
      {"truncated", &truncated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreedMemoryScan scan(AsBytes(kMarker));
    {
      Result<std::string> text = decodeDevicePayload(*c.payload);
      ASSERT_EQ(static_cast<bool>(text), c.decodes);
      if (text) {
        EXPECT_TRUE(*text == json);
        Wipe(*text);  // as every caller does
      } else {
        EXPECT_TRUE(Is(text.error(), ErrInvalidState()));
      }
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

TEST(DevicePayloadFreedMemory, InflatingStopsAtTheLimitWithoutGrowingPastIt) {
  ASSERT_TRUE(kHooked) << "needs AddressSanitizer's allocator hooks";
  struct Case {
    const char* name;
    std::size_t size;
    // The trailer says 100,000 bytes, so the buffer starts small and doubles, past the limit
    // unless growing stops at it.
    bool understated;
    bool decodes;
  } cases[] = {
      {"exactly the limit", kSnapshotJSONLimit, false, true},
      {"one byte over", kSnapshotJSONLimit + 1, false, false},
      {"one byte over, grown to the limit", kSnapshotJSONLimit + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = PayloadOfSize(c.size);
    if (c.understated) SetTrailerLength(payload, 100000);
    g_largest.store(0);
    g_watching.store(true);
    Result<std::string> text = decodeDevicePayload(payload);
    g_watching.store(false);
    // The JSON's buffer and its terminating zero, at most.
    EXPECT_LE(g_largest.load(), kSnapshotJSONLimit + 1);
    ASSERT_EQ(static_cast<bool>(text), c.decodes);
    if (text) {
      EXPECT_EQ(text->size(), c.size);
      EXPECT_EQ(text->find_first_not_of('a'), std::string::npos);
    } else {
      EXPECT_TRUE(Is(text.error(), ErrInvalidState()));
    }
  }
}

}  // namespace
}  // namespace kiv::clients::devicelibrary

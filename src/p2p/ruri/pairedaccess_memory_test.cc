// What reading a hostile paired-access file costs in memory. This binary
// replaces the global allocator with one that counts the bytes live at once, so it tests nothing
// else.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "p2p/registry/hostjson.h"
#include "p2p/ruri/pairedaccess.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* Take(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Give(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Take(n); }
void* operator new[](std::size_t n) { return Take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Take(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }

namespace kiv::p2p::ruri {
namespace {

// The bytes live at the peak of `read`, above those live before it.
template <class F>
std::size_t PeakOf(F read) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  read();
  return g_peak.load() - before;
}

// A file of about the given size whose list `list` holds nothing but empty items: each "{},"
// costs the text three bytes (a device of "devices", a map, a few more for its distinct name).
// The lists of the file itself (bindings, quarantine or outbox) or those of the ledger of its one
// binding (events or devices). The reader refuses it: an empty item is not canonical.
std::string EmptyItemsFile(std::size_t size, const std::string& list) {
  const bool in_ledger = list == "events" || list == "devices";
  std::string doc = "{\"v\":2,\"hostId\":\"\",\"connectorPub\":\"\"";
  doc.reserve(size);
  auto fill = [&](std::size_t room) {
    if (list == "devices") {
      for (unsigned i = 0; doc.size() + 16 + room < size; ++i) doc += "\"" + std::to_string(i) + "\":{},";
      doc += "\"x\":{}";
    } else {
      while (doc.size() + 3 + room < size) doc += "{},";
      doc += "{}";
    }
  };
  for (const char* member : {"bindings", "quarantine", "outbox"}) {
    doc += ",\"" + std::string(member) + "\":[";
    if (in_ledger && std::string(member) == "bindings") {
      doc += list == "devices" ? "{\"access\":{\"devices\":{" : "{\"access\":{\"events\":[";
      fill(96);
      doc += list == "devices" ? "}}}" : "]}}";
    } else if (member == list) {
      fill(64);
    }
    doc += "]";
  }
  doc += "}";
  return doc;
}

// What a reader may hold at once is a small multiple of what it may read: at most 32 times the
// caller's limit. A file of empty items breaks it: each "{}," of three bytes becomes a whole record
// of several hundred bytes before the reader finds the items wanting, so a 64 KiB signalling
// document costs over 20 MB and a paired-access file of 192 KiB over 40 MB. Each case is the
// largest count of empty items the reader takes in under its limit.
TEST(PairedAccessMemory, EmptyItemsCostAtMostAFewTimesTheLimit) {
  struct Case {
    std::size_t limit;
    std::size_t size;
    const char* list;
  };
  const Case cases[] = {
      {registry::kSignallingDocumentLimit, registry::kSignallingDocumentLimit, "outbox"},
      {registry::kSignallingDocumentLimit, registry::kSignallingDocumentLimit, "bindings"},
      {registry::kSignallingDocumentLimit, registry::kSignallingDocumentLimit, "quarantine"},
      {registry::kSignallingDocumentLimit, registry::kSignallingDocumentLimit, "events"},
      {registry::kSignallingDocumentLimit, registry::kSignallingDocumentLimit, "devices"},
      {registry::kPairedAccessFileLimit, 196000, "outbox"},
      {registry::kPairedAccessFileLimit, 196000, "bindings"},
      {registry::kPairedAccessFileLimit, registry::kPairedAccessFileLimit, "outbox"},
      {registry::kPairedAccessFileLimit, registry::kPairedAccessFileLimit, "events"},
  };
  for (const Case& c : cases) {
    const std::string doc = EmptyItemsFile(c.size, c.list);
    ASSERT_LE(doc.size(), c.limit);
    pairedFileV2 file;
    bool refused = false;
    const std::size_t peak = PeakOf([&] { refused = !registry::DecodeHostAccessJSON(doc, file, c.limit); });
    EXPECT_TRUE(refused) << c.list;
    std::printf("%s: document %zu bytes under a limit of %zu, peak %zu bytes (%.0f times the document)\n", c.list,
                doc.size(), c.limit, peak, static_cast<double>(peak) / static_cast<double>(doc.size()));
    EXPECT_LE(peak, 32 * c.limit) << c.list << ", a document of " << doc.size() << " bytes";
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

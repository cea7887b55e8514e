#include "base/secret/freed_scan_testing.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret/secret.h"

namespace kiv::testing {
namespace {

const std::string kSecret = "QK7ZJ2M4XW6P3RT5VY";

// Copies the secret into a block that each case allocates and frees its own way.
struct Form {
  const char* name;
  std::function<void(bool wipe)> run;
};

void Fill(void* p, bool wipe) {
  std::memcpy(p, kSecret.data(), kSecret.size());
  if (wipe) std::memset(p, 0, kSecret.size());
}

struct alignas(64) Wide {
  char bytes[128];
};

TEST(FreedMemoryScanTest, EveryFormOfDeleteIsScanned) {
  const Form forms[] = {
      {"new/delete", [](bool wipe) { void* p = ::operator new(64); Fill(p, wipe); ::operator delete(p); }},
      {"new[]/delete[]", [](bool wipe) { char* p = new char[64]; Fill(p, wipe); delete[] p; }},
      {"sized", [](bool wipe) {
         std::allocator<char> a;
         char* p = a.allocate(40);
         Fill(p, wipe);
         a.deallocate(p, 40);
       }},
      {"aligned", [](bool wipe) { auto* w = new Wide; Fill(w->bytes, wipe); delete w; }},
      {"aligned array", [](bool wipe) { auto* w = new Wide[2]; Fill(w[1].bytes, wipe); delete[] w; }},
      {"nothrow", [](bool wipe) {
         void* p = ::operator new(32, std::nothrow);
         Fill(p, wipe);
         ::operator delete(p, std::nothrow);
       }},
      {"aligned nothrow", [](bool wipe) {
         void* p = ::operator new(96, std::align_val_t{128}, std::nothrow);
         Fill(p, wipe);
         ::operator delete(p, std::align_val_t{128}, std::nothrow);
       }},
      {"string growth", [](bool wipe) {
         std::string s;
         for (char c : kSecret) s.push_back(c);  // the outgrown blocks keep a prefix
         s.append(40, '.');
         if (wipe) Wipe(s);
       }},
  };
  for (const Form& f : forms) {
    {
      FreedMemoryScan scan(AsBytes(kSecret));
      f.run(false);
      EXPECT_GE(scan.Hits(), 1u) << f.name;
    }
    if (std::string(f.name) == "string growth") continue;  // its outgrown blocks are never wiped
    FreedMemoryScan scan(AsBytes(kSecret));
    f.run(true);
    EXPECT_EQ(scan.Hits(), 0u) << f.name << ": " << scan.Report();
  }
}

TEST(FreedMemoryScanTest, SevenBytesOfTheSecretAreNotAHit) {
  FreedMemoryScan scan(AsBytes(kSecret));
  auto* p = new char[32];
  std::memset(p, 0, 32);
  std::memcpy(p + 3, kSecret.data() + 5, FreedMemoryScan::kWindow - 1);
  delete[] p;
  EXPECT_EQ(scan.Hits(), 0u);
  p = new char[32];
  std::memset(p, 0, 32);
  std::memcpy(p + 3, kSecret.data() + 5, FreedMemoryScan::kWindow);
  delete[] p;
  EXPECT_EQ(scan.Hits(), 1u);
}


TEST(FreedMemoryScanTest, AMaskedCopyIsFoundUnderAnyKeyAndOffset) {
  for (const std::uint32_t key : {0x00000000u, 0x5a17c3e9u, 0xffffffffu}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{3}}) {
      {
        FreedMemoryScan scan(AsBytes(kSecret), FreedMemoryScan::Form::kMasked);
        auto* p = new unsigned char[64];
        std::memset(p, 0, 64);
        for (std::size_t i = 0; i < kSecret.size(); ++i) {
          p[at + i] = static_cast<unsigned char>(kSecret[i]) ^ static_cast<unsigned char>(key >> (8 * (i % 4)));
        }
        delete[] p;
        EXPECT_EQ(scan.Hits(), 1u) << key << " at " << at;
      }
      // The plain copy of other bytes is not a masked hit.
      FreedMemoryScan scan(AsBytes(kSecret), FreedMemoryScan::Form::kMasked);
      auto* p = new char[64];
      std::memset(p, 'A', 64);
      std::memcpy(p + at, "abcdefghijklmnopqr", 18);
      delete[] p;
      EXPECT_EQ(scan.Hits(), 0u);
    }
  }
}

}  // namespace
}  // namespace kiv::testing

// Reading a library snapshot of 1,000 profiles into its records and writing it back
// (json::DecodeLenient then json::EncodeCanonical), against a plain Boost.JSON parse and
// serialise of the same bytes. The profiles are the record tests' fixtures (RDP, VNC, SSH,
// stream of both shapes, Proxmox, AVD, Windows 365) with their ids numbered.
//
// The aim: the records at most 3x Boost.JSON's time, at the median of interleaved rounds (warmed
// up first; each round times a batch of each, in alternating order, so both meet the allocator
// alike).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/lenient.h"
#include "clients/profile/library.h"
#include "bench_timing.h"

namespace {

using kiv::bench::UpperMedian;

using kiv::clients::profile::LibrarySnapshot;

std::string Read(const std::string& name) {
  std::ifstream in(std::string(KIV_PROFILE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Snapshot(int n) {
  const char* const fixtures[] = {"profile-rdp.json",       "profile-vnc.json",     "profile-ssh.json",
                                  "profile-stream.json",    "profile-stream-v1.json", "profile-proxmox.json",
                                  "profile-avd.json",       "profile-windows365.json"};
  std::vector<std::string> bodies;
  for (const char* f : fixtures) bodies.push_back(Read(f));
  std::string out = "{\"profiles\":[";
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    std::string p = bodies[static_cast<std::size_t>(i) % bodies.size()];
    std::size_t id = p.find("\"id\":\"") + 6;
    p.insert(id, fmt::format("{}-", i));
    out += p;
  }
  out += "],\"folders\":[],\"tags\":[],\"favorites\":[],\"templates\":[],\"providerFolderOverlays\":[]}";
  return out;
}

template <class F>
double Seconds(int batch, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string text = Snapshot(1000);
  std::size_t sink = 0;
  auto records = [&] {
    LibrarySnapshot lib;
    if (!kiv::json::DecodeLenient(text, lib)) std::abort();
    kiv::Result<std::string> out = kiv::json::EncodeCanonical(lib);
    if (!out || *out != text) std::abort();
    sink += out->size();
  };
  auto boost_json = [&] {
    boost::json::value v = boost::json::parse(text);
    std::string out = boost::json::serialize(v);
    sink += out.size();
  };
  const int batch = 5, rounds = 21;
  Seconds(batch, records);
  Seconds(batch, boost_json);
  std::vector<double> ratios;
  double rec_total = 0, boost_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2) {
      a = Seconds(batch, records);
      b = Seconds(batch, boost_json);
    } else {
      b = Seconds(batch, boost_json);
      a = Seconds(batch, records);
    }
    rec_total += a;
    boost_total += b;
    ratios.push_back(a / b);
  }
  fmt::print("library snapshot of 1000 profiles, {} bytes: records {:.2f} ms, Boost.JSON {:.2f} ms per "
             "read and write\n",
             text.size(), rec_total / (rounds * batch) * 1e3, boost_total / (rounds * batch) * 1e3);
  fmt::print("DecodeLenient+EncodeCanonical / boost::json::parse+serialize: median ratio {:.2f} "
             "(rounds {:.2f} to {:.2f})\n",
             UpperMedian(ratios), *std::min_element(ratios.begin(), ratios.end()),
             *std::max_element(ratios.begin(), ratios.end()));
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("records / Boost.JSON, read and write", kiv::bench::AtMost(3), ratios,
                           fmt::format("records {:.2f} ms", rec_total / (rounds * batch) * 1e3),
                           fmt::format("Boost.JSON {:.2f} ms", boost_total / (rounds * batch) * 1e3));
  return sink == 0;
}

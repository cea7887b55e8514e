// The vault's two costs, each against its named baseline, printed as ratios of one run:
//   - unlock (Store::OpenWithMode with the vault's Argon2id, 3 passes, 64 MiB, 2 lanes) against a
//     bare argon2id_hash_raw call with the same parameters: the derivation dominates, so the
//     ratio shows what reading, authenticating and decoding the file adds;
//   - one record update in a vault of 1,000 records (Store::Update: copy, encode, seal, temporary
//     file, fsync, replace with backup, folder syncs) against durable::WriteFileAtomic of a file of
//     the same size.
// Each side runs in interleaved rounds after a warm-up; printed are the median time of each side,
// the median of the rounds' ratios, and the file system of the folder both sides write in.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <argon2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/durable/durable.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"
#include "bench_timing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Paired;
using kiv::bench::PrintFileSystem;
using kiv::bench::Seconds;

using namespace kiv;
using namespace kiv::clients::vault;

}  // namespace

int main() {
  char templ[] = "/tmp/kivbench.XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  std::string dir = std::string(templ) + "/vault";
  if (!privatefile::PreparePrivateDirectory(dir)) return 1;
  std::string path = dir + "/credentials.vault";
  const std::string pass = "benchmark passphrase";

  Result<std::unique_ptr<Store>> created = Store::Create(path, AsBytes(pass));
  if (!created) return 1;
  Status filled = (*created)->Update([](Tx& tx) -> Status {
    for (int i = 0; i < 1000; ++i) {
      if (Status s = tx.Put("record/" + std::to_string(i), Bytes(200, std::byte{'x'})); !s) return s;
    }
    return Ok();
  });
  if (!filled) return 1;
  (*created)->Close();
  struct stat st {};
  stat(path.c_str(), &st);
  Bytes same_size(static_cast<std::size_t>(st.st_size), std::byte{'y'});
  Bytes salt(16, std::byte{1});
  std::vector<unsigned char> out(32);

  std::printf("vault file of 1,000 records: %lld bytes\n", static_cast<long long>(st.st_size));
  PrintFileSystem(dir);

  // Unlock against the bare derivation.
  const Paired unlock = Interleave(
      1, 5,
      [&] {
        return Seconds([&] {
          argon2id_hash_raw(3, 65536, 2, pass.data(), pass.size(), salt.data(), salt.size(), out.data(), out.size());
        });
      },
      [&] {
        return Seconds([&] {
          Result<std::unique_ptr<Store>> s = Store::OpenWithMode(path, AsBytes(pass), false);
          if (!s) std::abort();
          (*s)->Close();
        });
      });
  verdicts.PrintPaired("unlock", "Store::OpenWithMode", "bare argon2id (t=3, m=65536 KiB, p=2)", unlock, Figure::kSeconds,
              "unlocking costs the derivation alone");

  // One record update against a durable write of the same size, in the same folder.
  Result<std::unique_ptr<Store>> store = Store::OpenWithMode(path, AsBytes(pass), false);
  if (!store) return 1;
  std::string plain = dir + "/plain.bin";
  int round = 0;
  const Paired update = Interleave(
      1, 21,
      [&] {
        return Seconds([&] {
          if (!durable::WriteFileAtomic(plain, same_size)) std::abort();
        });
      },
      [&] {
        ++round;
        return Seconds([&] {
          if (!(*store)->Update([&](Tx& tx) { return tx.Put("record/7", Bytes(200, std::byte(round))); })) std::abort();
        });
      });
  (*store)->Close();
  verdicts.PrintPaired("one record update", "Store::Update", "durable::WriteFileAtomic of the same size", update,
              Figure::kSeconds, "an update costs one durable write of a file of the vault's size");
  std::string cleanup = std::string("rm -rf ") + templ;
  verdicts.Print();
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

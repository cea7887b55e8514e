// The TPM unwrap of the vault's automatic-unlock key against the bare TPM decryption it is built
// on, in one process and one thread, against one swtpm (started here with a state folder of its
// own) and one persisted key made through the key storage provider:
//   - measured: the product's unwrap, as UserDataProtection's TPM unseal makes it: the qualified
//     open of the key (the provider opened, the key opened and qualified), RSA-OAEP decryption
//     through the provider, both handles freed;
//   - base: Esys_RSA_Decrypt of the same ciphertext on the same key, loaded once under the storage
//     root and kept loaded for the whole run.
// The product brings the key into the TPM for every decryption and flushes it again (no transient
// handle outlives a call, as there is no resource manager): in full the first time its key
// storage uses the key, from the TPM's saved context of that load after it (the warm-up takes the
// first); and its provider open is a new TPM connection. The base does neither. So that the
// figures are read like with like, more sides run in the same rounds: the full load, decryption
// and flush on an open connection; the TPM's steps of the product's unwrap done bare (connection,
// storage root lookup, context load, decryption, flush, close); and the product's first unwrap in a
// key storage of its own, which loads the key in full.
//
// swtpm serves one connection at a time: the bare sides open their own connection for their turn
// (outside their timer where the side does not include it) and close it before the next side runs.
// The side that goes first turns round from round to round.
// The ratios are the product's unwrap over each bare side (1.0 = as fast). The aim: at most 1.2
// against Esys_RSA_Decrypt on the loaded key; none is stated against the other sides. The verdict
// lines at the end judge that ratio against its aim and print the others without a verdict.
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "bench_timing.h"
#include "clients/vault/autounlock/tpmkey.h"
#include "platform/keystorage/keystorage.h"
#include "platform/keystorage/swtpm_testing.h"

namespace {

using namespace kiv;
namespace ks = kiv::platform;
using kiv::clients::vault::autounlock::VaultTPM;
using kiv::clients::vault::autounlock::VaultTPMHandles;

constexpr std::string_view kUser = "S-1-5-21-11-22-33-1001";
constexpr std::string_view kName = "kiv-connect-vault-auto-v1-00112233445566778899aabbccddeeff";

[[noreturn]] void Die(const char* what, TSS2_RC rc = 0) {
  std::fprintf(stderr, "bench_tpm_unwrap: %s failed (0x%08X)\n", what, rc);
  std::abort();
}

void Check(TSS2_RC rc, const char* what) {
  if (rc != TSS2_RC_SUCCESS) Die(what, rc);
}

// A bare ESYS connection to the TPM.
struct Connection {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  explicit Connection(const std::string& conf) {
    Check(Tss2_TctiLdr_Initialize(conf.c_str(), &tcti), "Tss2_TctiLdr_Initialize");
    Check(Esys_Initialize(&esys, tcti, nullptr), "Esys_Initialize");
  }
  ~Connection() {
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ESYS_TR FromTPM(TPM2_HANDLE handle) {
    ESYS_TR tr = ESYS_TR_NONE;
    Check(Esys_TR_FromTPMPublic(esys, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &tr), "Esys_TR_FromTPMPublic");
    return tr;
  }
  ESYS_TR Load(ESYS_TR parent, const TPM2B_PRIVATE& priv, const TPM2B_PUBLIC& pub) {
    ESYS_TR tr = ESYS_TR_NONE;
    Check(Esys_Load(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &tr), "Esys_Load");
    return tr;
  }
  // OAEP with SHA-256 and an empty label, as the provider asks for; the plaintext's first byte
  // and size are kept for the check after the timer.
  void Decrypt(ESYS_TR key, const TPM2B_PUBLIC_KEY_RSA& cipher, Bytes* plain) {
    TPMT_RSA_DECRYPT scheme{};
    scheme.scheme = TPM2_ALG_OAEP;
    scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
    TPM2B_DATA label{};
    TPM2B_PUBLIC_KEY_RSA* out = nullptr;
    Check(Esys_RSA_Decrypt(esys, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &cipher, &scheme, &label, &out),
          "Esys_RSA_Decrypt");
    plain->assign(reinterpret_cast<std::byte*>(out->buffer), reinterpret_cast<std::byte*>(out->buffer) + out->size);
    Esys_Free(out);
  }
};

struct Side {
  const char* name;
  std::function<double()> round;  // one operation; its time in seconds
  std::vector<double> times;
};

}  // namespace

int main() {
  Result<std::unique_ptr<ks::testing::Swtpm>> server = ks::testing::Swtpm::Start();
  if (!server) {
    std::fprintf(stderr, "bench_tpm_unwrap: swtpm: %s\n", server.error().Text().c_str());
    return 1;
  }
  const std::string tcti = (*server)->Tcti();
  ks::TpmKeyStorage storage({tcti, (*server)->dir() + "/keys", std::string(kUser)});
  VaultTPM tpm(storage);

  // The key, made and protected through the provider as the automatic-unlock wrap makes it, and a
  // wrapped 32-byte key under it.
  const Bytes secret = crypto::RandomBytes(32);
  Bytes cipher;
  {
    Result<VaultTPMHandles> made = tpm.OpenVaultTPM(kName, kUser, true);
    if (!made) Die("OpenVaultTPM (create)");
    Result<Secret> wrapped = tpm.VaultRSA(made->key, secret, true);
    tpm.FreeCNG(made->key);
    tpm.FreeCNG(made->provider);
    if (!wrapped) Die("VaultRSA (encrypt)");
    cipher.assign(wrapped->View().begin(), wrapped->View().end());
  }
  std::optional<ks::TpmKeyStorage::KeyBlobs> blobs = storage.ReadKeyBlobs(kName);
  if (!blobs) Die("ReadKeyBlobs");
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
  size_t offset = 0;
  Check(Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t*>(blobs->public_part.data()),
                                       blobs->public_part.size(), &offset, &pub),
        "Tss2_MU_TPM2B_PUBLIC_Unmarshal");
  offset = 0;
  Check(Tss2_MU_TPM2B_PRIVATE_Unmarshal(reinterpret_cast<const uint8_t*>(blobs->private_part.data()),
                                        blobs->private_part.size(), &offset, &priv),
        "Tss2_MU_TPM2B_PRIVATE_Unmarshal");
  TPM2B_PUBLIC_KEY_RSA in{};
  in.size = static_cast<UINT16>(cipher.size());
  std::memcpy(in.buffer, cipher.data(), cipher.size());

  // The base's key: loaded once and left loaded (a transient object outlives its connection, as
  // there is no resource manager to flush it).
  TPM2_HANDLE loaded = 0;
  {
    Connection c(tcti);
    ESYS_TR key = c.Load(c.FromTPM(ks::TpmKeyStorage::kStorageRootHandle), priv, pub);
    Check(Esys_TR_GetTpmHandle(c.esys, key, &loaded), "Esys_TR_GetTpmHandle");
  }

  Bytes plain;
  auto expect_secret = [&](const char* side) {
    if (plain != secret) {
      std::fprintf(stderr, "bench_tpm_unwrap: %s did not give the wrapped key back\n", side);
      std::abort();
    }
  };
  std::vector<Side> sides;
  sides.push_back({"product unwrap (OpenVaultTPM, VaultRSA decrypt, FreeCNG x2)", [&] {
                     double t = kiv::bench::Seconds([&] {
                       Result<VaultTPMHandles> h = tpm.OpenVaultTPM(kName, kUser, false);
                       if (!h) Die("OpenVaultTPM");
                       Result<Secret> key = tpm.VaultRSA(h->key, cipher, false);
                       tpm.FreeCNG(h->key);
                       tpm.FreeCNG(h->provider);
                       if (!key) Die("VaultRSA (decrypt)");
                       plain.assign(key->View().begin(), key->View().end());
                     });
                     expect_secret("the product");
                     return t;
                   }, {}});
  sides.push_back({"bare Esys_RSA_Decrypt on the loaded key", [&] {
                     Connection c(tcti);
                     ESYS_TR key = c.FromTPM(loaded);
                     double t = kiv::bench::Seconds([&] { c.Decrypt(key, in, &plain); });
                     expect_secret("the bare decryption");
                     Esys_TR_Close(c.esys, &key);
                     return t;
                   }, {}});
  sides.push_back({"bare Esys_Load + Esys_RSA_Decrypt + Esys_FlushContext (open connection)", [&] {
                     Connection c(tcti);
                     ESYS_TR srk = c.FromTPM(ks::TpmKeyStorage::kStorageRootHandle);
                     double t = kiv::bench::Seconds([&] {
                       ESYS_TR key = c.Load(srk, priv, pub);
                       c.Decrypt(key, in, &plain);
                       Check(Esys_FlushContext(c.esys, key), "Esys_FlushContext");
                     });
                     expect_secret("the bare load and decryption");
                     return t;
                   }, {}});
  // The key's saved context, as the product's key storage keeps one after its first load.
  TPMS_CONTEXT* saved = nullptr;
  {
    Connection c(tcti);
    ESYS_TR key = c.Load(c.FromTPM(ks::TpmKeyStorage::kStorageRootHandle), priv, pub);
    Check(Esys_ContextSave(c.esys, key, &saved), "Esys_ContextSave");
    Check(Esys_FlushContext(c.esys, key), "Esys_FlushContext");
  }
  sides.push_back({"bare connect + storage root lookup + context load + decrypt + flush + close", [&] {
                     double t = kiv::bench::Seconds([&] {
                       Connection c(tcti);
                       TPMS_CAPABILITY_DATA* caps = nullptr;
                       Check(Esys_GetCapability(c.esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                                ks::TpmKeyStorage::kStorageRootHandle, 1, nullptr, &caps),
                             "Esys_GetCapability");
                       Esys_Free(caps);
                       ESYS_TR srk = c.FromTPM(ks::TpmKeyStorage::kStorageRootHandle);
                       ESYS_TR key = ESYS_TR_NONE;
                       Check(Esys_ContextLoad(c.esys, saved, &key), "Esys_ContextLoad");
                       c.Decrypt(key, in, &plain);
                       Check(Esys_FlushContext(c.esys, key), "Esys_FlushContext");
                       Esys_TR_Close(c.esys, &srk);
                     });
                     expect_secret("the bare connection, context load and decryption");
                     return t;
                   }, {}});
  sides.push_back({"product's first unwrap in a new key storage (full load)", [&] {
                     ks::TpmKeyStorage fresh({tcti, (*server)->dir() + "/keys", std::string(kUser)});
                     VaultTPM fresh_tpm(fresh);
                     double t = kiv::bench::Seconds([&] {
                       Result<VaultTPMHandles> h = fresh_tpm.OpenVaultTPM(kName, kUser, false);
                       if (!h) Die("OpenVaultTPM");
                       Result<Secret> key = fresh_tpm.VaultRSA(h->key, cipher, false);
                       fresh_tpm.FreeCNG(h->key);
                       fresh_tpm.FreeCNG(h->provider);
                       if (!key) Die("VaultRSA (decrypt)");
                       plain.assign(key->View().begin(), key->View().end());
                     });
                     expect_secret("the first unwrap");
                     return t;
                   }, {}});

  constexpr int kWarmup = 3, kRounds = 41;
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      Side& s = sides[(i + static_cast<std::size_t>(round)) % sides.size()];
      double t = s.round();
      if (round >= kWarmup) s.times.push_back(t);
    }
  }

  std::printf("TPM unwrap (swtpm on loopback, RSA-2048 OAEP SHA-256, one process, one thread; %d rounds after %d "
              "of warm-up, the side that goes first turning round)\n",
              kRounds, kWarmup);
  for (const Side& s : sides) {
    std::printf("  %-72s %10.1f us/op (median)\n", s.name, kiv::bench::Median(s.times) * 1e6);
  }
  auto ratios = [&](std::size_t a, std::size_t b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < sides[a].times.size(); ++i) r.push_back(sides[a].times[i] / sides[b].times[i]);
    return r;
  };
  auto ratio = [&](std::size_t a, std::size_t b) { return kiv::bench::Median(ratios(a, b)); };
  kiv::bench::Verdicts verdicts;
  auto figure = [&](std::size_t side) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %.1f us", sides[side].name, kiv::bench::Median(sides[side].times) * 1e6);
    return std::string(buf);
  };
  for (std::size_t b = 1; b <= 3; ++b) {
    std::printf("  ratio product / %-56s %s (median of the rounds' ratios)\n", sides[b].name,
                kiv::bench::FormatRatio(ratio(0, b)).c_str());
  }
  std::printf("  ratio first unwrap in a new key storage / bare Esys_RSA_Decrypt on the loaded key %s\n",
              kiv::bench::FormatRatio(ratio(4, 1)).c_str());
  for (std::size_t b = 1; b <= 3; ++b) {
    verdicts.Add(std::string("product / ") + sides[b].name, b == 1 ? kiv::bench::AtMost(1.2) : kiv::bench::NoAim(),
                 ratios(0, b), figure(0), figure(b));
  }
  verdicts.Add("first unwrap in a new key storage / bare Esys_RSA_Decrypt on the loaded key", kiv::bench::NoAim(),
               ratios(4, 1), figure(4), figure(1));
  std::printf("  like with like: the product brings the key into the TPM and flushes it on every unwrap (no\n"
              "  transient handle outlives a provider call; there is no resource manager), from its saved context\n"
              "  after the key storage's first use of it, and opens a TPM connection with each provider open; the\n"
              "  bare decryption does neither. The third bare side does what the product asks of the TPM per\n"
              "  unwrap; a process that unwraps once pays the first unwrap's figure.\n");

  // Where the product's time goes: its provider calls one by one (the qualification is what the
  // qualified open adds to the key open).
  {
    const ks::OaepPadding oaep{"SHA256", {}};
    std::vector<double> open_provider, open_key, qualified, decrypt, free_key, free_provider;
    for (int i = 0; i < 21; ++i) {
      ks::KeyStorageHandle p = 0, k = 0;
      open_provider.push_back(kiv::bench::Seconds([&] {
        if (storage.OpenStorageProvider(&p, ks::kPlatformCryptoProvider, 0)) Die("OpenStorageProvider");
      }));
      open_key.push_back(kiv::bench::Seconds([&] {
        if (storage.OpenKey(p, &k, kName, 0, ks::kFlagSilent)) Die("OpenKey");
      }));
      qualified.push_back(kiv::bench::Seconds([&] {
        if (!tpm.QualifyVaultTPM(p, k, kName, kUser)) Die("QualifyVaultTPM");
      }));
      std::byte out[256];
      std::uint32_t written = 0;
      decrypt.push_back(kiv::bench::Seconds([&] {
        if (storage.Decrypt(k, cipher, &oaep, out, 256, &written, ks::kFlagPadOaep | ks::kFlagSilent)) Die("Decrypt");
      }));
      free_key.push_back(kiv::bench::Seconds([&] { storage.FreeObject(k); }));
      free_provider.push_back(kiv::bench::Seconds([&] { storage.FreeObject(p); }));
    }
    std::printf("where the product's unwrap goes (medians of 21, its provider calls one by one):\n"
                "  OpenStorageProvider %.1f us, OpenKey %.1f us, qualification %.1f us, Decrypt %.1f us, "
                "FreeObject key %.1f us, FreeObject provider %.1f us\n",
                kiv::bench::Median(open_provider) * 1e6, kiv::bench::Median(open_key) * 1e6,
                kiv::bench::Median(qualified) * 1e6, kiv::bench::Median(decrypt) * 1e6,
                kiv::bench::Median(free_key) * 1e6, kiv::bench::Median(free_provider) * 1e6);
  }
  // The same for the TPM's own steps, bare: what a connection with the storage root lookup costs,
  // and the load, decryption and flush one by one.
  {
    std::vector<double> connect, lookup, close, load, context_load, decrypt, flush;
    for (int i = 0; i < 21; ++i) {
      std::unique_ptr<Connection> c;
      connect.push_back(kiv::bench::Seconds([&] { c = std::make_unique<Connection>(tcti); }));
      ESYS_TR srk = ESYS_TR_NONE, key = ESYS_TR_NONE;
      lookup.push_back(kiv::bench::Seconds([&] {
        TPMS_CAPABILITY_DATA* caps = nullptr;
        Check(Esys_GetCapability(c->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                 ks::TpmKeyStorage::kStorageRootHandle, 1, nullptr, &caps),
              "Esys_GetCapability");
        Esys_Free(caps);
        srk = c->FromTPM(ks::TpmKeyStorage::kStorageRootHandle);
      }));
      load.push_back(kiv::bench::Seconds([&] { key = c->Load(srk, priv, pub); }));
      Check(Esys_FlushContext(c->esys, key), "Esys_FlushContext");
      context_load.push_back(kiv::bench::Seconds([&] { Check(Esys_ContextLoad(c->esys, saved, &key), "Esys_ContextLoad"); }));
      decrypt.push_back(kiv::bench::Seconds([&] { c->Decrypt(key, in, &plain); }));
      expect_secret("the bare decryption");
      flush.push_back(kiv::bench::Seconds([&] { Check(Esys_FlushContext(c->esys, key), "Esys_FlushContext"); }));
      close.push_back(kiv::bench::Seconds([&] {
        Esys_TR_Close(c->esys, &srk);
        c.reset();
      }));
    }
    std::printf("and the TPM's own steps, bare (medians of 21):\n"
                "  connect %.1f us, storage root lookup (GetCapability, TR_FromTPMPublic) %.1f us, Esys_Load %.1f us,\n"
                "  Esys_ContextLoad %.1f us, Esys_RSA_Decrypt %.1f us, Esys_FlushContext %.1f us, close %.1f us\n",
                kiv::bench::Median(connect) * 1e6, kiv::bench::Median(lookup) * 1e6, kiv::bench::Median(load) * 1e6,
                kiv::bench::Median(context_load) * 1e6, kiv::bench::Median(decrypt) * 1e6,
                kiv::bench::Median(flush) * 1e6, kiv::bench::Median(close) * 1e6);
  }
  Esys_Free(saved);
  verdicts.Print();
  return 0;
}

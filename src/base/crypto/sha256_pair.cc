// SHA-256 of two inputs in step. The processor's SHA round instruction waits on the one before it
// in a digest, so one digest leaves the unit idle most of the time; the rounds of a second digest
// fill those gaps, and two inputs take about the time of the longer one alone.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/crypto/crypto.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KIV_SHA256_NI 1
#endif

namespace kiv::crypto {

#ifdef KIV_SHA256_NI
namespace {

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

bool HasShaInstructions() {
  static const bool kHasSha = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
  }();
  return kHasSha;
}

#define KIV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The eight state words as the round instruction takes them: A B E F and C D G H.
struct Lanes {
  __m128i abef, cdgh;
};

KIV_SHA_TARGET inline Lanes LoadState(const std::uint32_t* state) {
  const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
  return Lanes{_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xf0)};
}

KIV_SHA_TARGET inline void StoreState(const Lanes& lanes, std::uint32_t* state) {
  const __m128i feba = _mm_shuffle_epi32(lanes.abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(lanes.cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Four message words of a block, big-endian.
KIV_SHA_TARGET inline __m128i LoadWords(const unsigned char* block, int group) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group)), swap);
}

// The next four schedule words from the last sixteen (w0 the oldest four), into w0.
KIV_SHA_TARGET inline void NextWords(__m128i& w0, __m128i w1, __m128i w2, __m128i w3) {
  w0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

// Four rounds with four schedule words.
KIV_SHA_TARGET inline void FourRounds(Lanes& s, __m128i w, int group) {
  const __m128i k = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, k);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(k, 0x0e));
}

// One block into one state: rounds 0-15 from the block's words, then 48 from the schedule.
KIV_SHA_TARGET inline void Block(Lanes& s, const unsigned char* p) {
  const Lanes saved = s;
  __m128i w0 = LoadWords(p, 0), w1 = LoadWords(p, 1), w2 = LoadWords(p, 2), w3 = LoadWords(p, 3);
  FourRounds(s, w0, 0);
  FourRounds(s, w1, 1);
  FourRounds(s, w2, 2);
  FourRounds(s, w3, 3);
  for (int g = 4; g < 16; g += 4) {
    NextWords(w0, w1, w2, w3);
    FourRounds(s, w0, g);
    NextWords(w1, w2, w3, w0);
    FourRounds(s, w1, g + 1);
    NextWords(w2, w3, w0, w1);
    FourRounds(s, w2, g + 2);
    NextWords(w3, w0, w1, w2);
    FourRounds(s, w3, g + 3);
  }
  s.abef = _mm_add_epi32(s.abef, saved.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, saved.cdgh);
}

KIV_SHA_TARGET void Compress(std::uint32_t* state, const unsigned char* p, std::size_t blocks) {
  Lanes s = LoadState(state);
  for (std::size_t i = 0; i < blocks; ++i, p += 64) Block(s, p);
  StoreState(s, state);
}

// The same over two inputs of `blocks` blocks each, their rounds interleaved step by step.
KIV_SHA_TARGET void CompressTwo(std::uint32_t* state_a, const unsigned char* a, std::uint32_t* state_b,
                                const unsigned char* b, std::size_t blocks) {
  Lanes s = LoadState(state_a), t = LoadState(state_b);
  for (std::size_t i = 0; i < blocks; ++i, a += 64, b += 64) {
    const Lanes saved_s = s, saved_t = t;
    __m128i v0 = LoadWords(a, 0), v1 = LoadWords(a, 1), v2 = LoadWords(a, 2), v3 = LoadWords(a, 3);
    __m128i w0 = LoadWords(b, 0), w1 = LoadWords(b, 1), w2 = LoadWords(b, 2), w3 = LoadWords(b, 3);
    FourRounds(s, v0, 0);
    FourRounds(t, w0, 0);
    FourRounds(s, v1, 1);
    FourRounds(t, w1, 1);
    FourRounds(s, v2, 2);
    FourRounds(t, w2, 2);
    FourRounds(s, v3, 3);
    FourRounds(t, w3, 3);
    for (int g = 4; g < 16; g += 4) {
      NextWords(v0, v1, v2, v3);
      NextWords(w0, w1, w2, w3);
      FourRounds(s, v0, g);
      FourRounds(t, w0, g);
      NextWords(v1, v2, v3, v0);
      NextWords(w1, w2, w3, w0);
      FourRounds(s, v1, g + 1);
      FourRounds(t, w1, g + 1);
      NextWords(v2, v3, v0, v1);
      NextWords(w2, w3, w0, w1);
      FourRounds(s, v2, g + 2);
      FourRounds(t, w2, g + 2);
      NextWords(v3, v0, v1, v2);
      NextWords(w3, w0, w1, w2);
      FourRounds(s, v3, g + 3);
      FourRounds(t, w3, g + 3);
    }
    s.abef = _mm_add_epi32(s.abef, saved_s.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, saved_s.cdgh);
    t.abef = _mm_add_epi32(t.abef, saved_t.abef);
    t.cdgh = _mm_add_epi32(t.cdgh, saved_t.cdgh);
  }
  StoreState(s, state_a);
  StoreState(t, state_b);
}

// The input's last partial block and its padding (a one bit, zeros, the length in bits, big-endian),
// then the digest of the state.
Sha256Digest Finish(std::uint32_t* state, ByteView data) {
  const std::size_t whole = data.size() / 64 * 64;
  const std::size_t rest = data.size() - whole;
  unsigned char tail[128] = {};
  if (rest != 0) std::memcpy(tail, data.data() + whole, rest);
  tail[rest] = 0x80;
  const std::size_t size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  Compress(state, tail, size / 64);
  OPENSSL_cleanse(tail, sizeof tail);
  Sha256Digest out;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::byte>(state[i] >> (24 - 8 * j));
  }
  OPENSSL_cleanse(state, 8 * sizeof(std::uint32_t));
  return out;
}

}  // namespace
#endif

std::pair<Sha256Digest, Sha256Digest> Sha256Pair(ByteView a, ByteView b) {
#ifdef KIV_SHA256_NI
  if (HasShaInstructions()) {
    std::uint32_t state_a[8], state_b[8];
    std::memcpy(state_a, kInitial, sizeof state_a);
    std::memcpy(state_b, kInitial, sizeof state_b);
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t blocks_a = a.size() / 64, blocks_b = b.size() / 64;
    const std::size_t both = blocks_a < blocks_b ? blocks_a : blocks_b;
    if (both != 0) CompressTwo(state_a, pa, state_b, pb, both);
    if (blocks_a > both) Compress(state_a, pa + 64 * both, blocks_a - both);
    if (blocks_b > both) Compress(state_b, pb + 64 * both, blocks_b - both);
    return {Finish(state_a, a), Finish(state_b, b)};
  }
#endif
  return {Sha256(a), Sha256(b)};
}

}  // namespace kiv::crypto

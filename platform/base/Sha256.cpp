#include "platform/base/Sha256.hpp"

#include "platform/base/Error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace platform {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Large enough that a multi-gigabyte file costs few reads and stop checks.
constexpr std::size_t kReadPiece = 4u << 20;

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

std::uint32_t loadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Closes the descriptor when the read ends, however it ends.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

// The compression of FIPS 180-4, one block after another.
void compressPortable(std::array<std::uint32_t, 8>& state, const std::uint8_t* blocks,
                      std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// The same compression with the SHA extensions. sha256rnds2 does two rounds on the working
// variables held as {A, B, E, F} and {C, D, G, H} (A in the top lane), taking W + K of the
// two rounds from the low lanes of its third operand; sha256msg1 and sha256msg2 extend the
// message schedule four words at a time. Only this function is built for those instructions
// (and SSE4.1's blend); compress() calls it only on a processor that has them.
__attribute__((target("sha,sse4.1"))) void compressShaNi(std::array<std::uint32_t, 8>& state,
                                                         const std::uint8_t* blocks,
                                                         std::size_t count) {
  // Reverses the bytes of each 32-bit lane: the message words are big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // {A, B, C, D} and {E, F, G, H} (A, E in lane 0) into {A, B, E, F} and {C, D, G, H}.
  const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data()));
  const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4));
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    // w[j % 4] holds the schedule words 4j .. 4j + 3 (word 4j in lane 0).
    __m128i w[4];
    for (int j = 0; j < 4; ++j) {
      w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j)),
                              byteSwap);
    }
    for (int j = 0; j < 16; ++j) {
      if (j >= 4) {
        // Words t .. t + 3 (t = 4j) from t - 16 (in w[j % 4], replaced), t - 12, t - 7 and the
        // four before t, which sha256msg2 also extends over the words it makes.
        const __m128i& back1 = w[(j - 1) % 4];
        const __m128i& back2 = w[(j - 2) % 4];
        const __m128i& back3 = w[(j - 3) % 4];
        const __m128i partial =
            _mm_add_epi32(_mm_sha256msg1_epu32(w[j % 4], back3), _mm_alignr_epi8(back1, back2, 4));
        w[j % 4] = _mm_sha256msg2_epu32(partial, back1);
      }
      __m128i wk = _mm_add_epi32(w[j % 4],
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * j)));
      // Two rounds leave the former {A, B, E, F} as the new {C, D, G, H}: the registers swap
      // roles and are back in place after four.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool detectShaInstructions() {
#if defined(__clang__)
  // clang (14, which the fuzzing build uses) knows no "sha" feature for
  // __builtin_cpu_supports: CPUID says it, leaf 7 in EBX bit 29, SSE4.1 leaf 1 in ECX bit 19.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & (1u << 29)) == 0) return false;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 19)) != 0;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
#endif
}
#else
bool detectShaInstructions() {
  return false;
}
#endif

std::atomic<bool>& portableForced() {
  static std::atomic<bool> value{false};
  return value;
}

}  // namespace

Sha256::Sha256() : state_(kInitialState) {}

bool Sha256::hasShaInstructions() {
  static const bool present = detectShaInstructions();
  return present;
}

void Sha256::usePortableForTesting(bool portable) {
  portableForced().store(portable, std::memory_order_relaxed);
}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count) {
#if defined(__x86_64__)
  if (hasShaInstructions() && !portableForced().load(std::memory_order_relaxed)) {
    compressShaNi(state_, blocks, count);
    return;
  }
#endif
  compressPortable(state_, blocks, count);
}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;  // data may then be null, which memcpy must not see
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < buffer_.size()) return;
    compress(buffer_.data(), 1);
    buffered_ = 0;
  }
  compress(bytes, size / 64);
  bytes += size / 64 * 64;
  size %= 64;
  std::memcpy(buffer_.data(), bytes, size);
  buffered_ = size;
}

std::string Sha256::hexDigest() const {
  Sha256 last = *this;
  // The padding: a one bit, zeros up to 56 bytes into a block, the length in bits.
  std::uint8_t tail[72] = {0x80};
  const std::size_t zeros = (buffered_ < 56 ? 56 : 120) - buffered_;
  const std::uint64_t bits = length_ * 8;
  for (int i = 0; i < 8; ++i) tail[zeros + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  last.update(tail, zeros + 8);

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const std::uint32_t word : last.state_) {
    for (int shift = 28; shift >= 0; shift -= 4) hex += kDigits[(word >> shift) & 0xf];
  }
  return hex;
}

std::string sha256Hex(const std::filesystem::path& path, std::stop_token stopToken,
                      const Sha256Progress& progress) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw fileError("Could not open the file", path,
                    std::error_code(errno, std::generic_category()));
  }
  const Descriptor closer{fd};
  std::uint64_t total = 0;
  if (progress) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
      total = static_cast<std::uint64_t>(info.st_size);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint64_t hashed = 0;
  const auto piece = std::make_unique<std::uint8_t[]>(kReadPiece);
  Sha256 digest;
  for (;;) {
    if (stopToken.stop_requested()) {
      throw Error("File", Error::kStopped,
                  "The digest of \xE2\x80\x9C" + path.string() + "\xE2\x80\x9D was stopped");
    }
    const ssize_t n = ::read(fd, piece.get(), kReadPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError("Could not read the file", path,
                      std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    digest.update(piece.get(), static_cast<std::size_t>(n));
    hashed += static_cast<std::uint64_t>(n);
    if (progress) progress(hashed, total);
  }
  return digest.hexDigest();
}

}  // namespace platform

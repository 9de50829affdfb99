// Figures of the system digest, printed, never asserted:
//
//   digest_bench [LARGE_MIB [SMALL_COUNT]]
//
// For MD5 and SHA-256: platform::MessageDigest over LARGE_MIB MiB in memory
// (1024 by default), fed in pieces of 256 KiB as a file's digest is, and
// SMALL_COUNT digests of 4 KiB (100,000 by default), each on an object of
// its own as a chunk's is; each against libcrypto's EVP called directly on
// the same bytes, with the method fetched once. The ratio is the digest's
// own cost: the target is 1.0 (within the machine's noise).
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/hex.hpp"
#include "platform/message_digest.hpp"

namespace {

using updater::platform::DigestAlgorithm;
using updater::platform::MessageDigest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t large_piece = 256 * 1024;
constexpr std::size_t small_size = 4096;

// A buffer of 64 MiB fed again and again: the bytes stay in the cache's
// reach as a warm file's would, and the memory stays small.
std::string buffer_bytes() {
  std::string out(std::size_t{64} << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

struct Direct {
  explicit Direct(DigestAlgorithm algorithm)
      : md(EVP_MD_fetch(nullptr, algorithm == DigestAlgorithm::md5 ? "MD5" : "SHA256", nullptr)) {
    if (md == nullptr) throw std::runtime_error("no such method");
  }
  ~Direct() { EVP_MD_free(md); }
  EVP_MD* md;
};

std::string direct_finish(EVP_MD_CTX* ctx) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, raw, &length);
  return updater::platform::to_hex(raw, length);
}

template <class Feed>
std::string stream_large(const std::string& buffer, std::size_t mib, Feed feed) {
  std::size_t left = mib << 20;
  while (left > 0) {
    for (std::size_t at = 0; at < buffer.size() && left > 0; at += large_piece) {
      const std::size_t size = std::min(large_piece, left);
      feed(std::string_view(buffer).substr(at, size));
      left -= size;
    }
  }
  return {};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(DigestAlgorithm algorithm, const char* name, const std::string& buffer, std::size_t mib,
             std::size_t count) {
  const Direct direct(algorithm);
  std::string ours_large;
  std::string theirs_large;
  std::string ours_small;
  std::string theirs_small;
  double ours[2] = {1e9, 1e9};
  double theirs[2] = {1e9, 1e9};
  // Three rounds, the two sides in turn; the best of each.
  for (int round = 0; round < 3; ++round) {
    Clock::time_point start = Clock::now();
    {
      MessageDigest digest(algorithm);
      stream_large(buffer, mib, [&](std::string_view piece) { digest.update(piece); });
      ours_large = digest.finish_hex();
    }
    ours[0] = std::min(ours[0], seconds_since(start));

    start = Clock::now();
    {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, direct.md, nullptr);
      stream_large(buffer, mib,
                   [&](std::string_view piece) { EVP_DigestUpdate(ctx, piece.data(), piece.size()); });
      theirs_large = direct_finish(ctx);
      EVP_MD_CTX_free(ctx);
    }
    theirs[0] = std::min(theirs[0], seconds_since(start));

    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      MessageDigest digest(algorithm);
      digest.update(
          std::string_view(buffer).substr((i * small_size) % (buffer.size() - small_size), small_size));
      ours_small = digest.finish_hex();
    }
    ours[1] = std::min(ours[1], seconds_since(start));

    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, direct.md, nullptr);
      EVP_DigestUpdate(ctx, buffer.data() + (i * small_size) % (buffer.size() - small_size), small_size);
      theirs_small = direct_finish(ctx);
      EVP_MD_CTX_free(ctx);
    }
    theirs[1] = std::min(theirs[1], seconds_since(start));
  }
  if (ours_large != theirs_large || ours_small != theirs_small)
    throw std::runtime_error("the digests differ");
  std::printf(
      "%-7s %5zu MiB in pieces of 256 KiB: %.3f s (%.0f MiB/s), EVP %.3f s, ratio %.2f (target 1.0)\n", name,
      mib, ours[0], static_cast<double>(mib) / ours[0], theirs[0], ours[0] / theirs[0]);
  std::printf("%-7s %zu digests of 4 KiB:    %.3f s (%.2f us each), EVP %.3f s, ratio %.2f (target 1.0)\n",
              name, count, ours[1], ours[1] * 1e6 / static_cast<double>(count), theirs[1],
              ours[1] / theirs[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const std::string buffer = buffer_bytes();
  measure(DigestAlgorithm::md5, "MD5", buffer, mib, count);
  measure(DigestAlgorithm::sha256, "SHA-256", buffer, mib, count);
}

#include "engine/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

namespace updater {
namespace {

// Fetched once: an implicit fetch on every init costs a provider look-up,
// which shows when thousands of small files are digested.
const EVP_MD* md5_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Md5Context = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Md5Context new_md5_context() {
  Md5Context ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md5_method(), nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

void feed(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) throw std::bad_alloc();
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, raw.data(), &length) != 1) throw std::bad_alloc();
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[raw[i] >> 4]);
    hex.push_back(digits[raw[i] & 0x0f]);
  }
  return hex;
}

// Large reads go straight from the kernel into this buffer (the stream's own
// buffer is bypassed for reads larger than it), so there are few system
// calls while the memory used stays small and fixed whatever the file's size.
constexpr std::size_t read_block = 256 * 1024;

// The digest takes the contents in pieces of this size.
constexpr std::size_t digest_piece = 4096;

void feed_in_pieces(EVP_MD_CTX* ctx, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size; done += digest_piece) {
    feed(ctx, data + done, std::min(digest_piece, size - done));
  }
}

}  // namespace

std::optional<std::string> get_md5(const std::string& filepath) {
  // No file can have a zero byte in its name; the system would cut the name
  // short there and digest another file.
  if (filepath.find('\0') != std::string::npos) return std::nullopt;
  try {
    const std::filesystem::path path(std::u8string(filepath.begin(), filepath.end()));
    std::error_code ec;
    // Follows links, so a link whose target is missing counts as nothing.
    // Only a regular file has contents to digest: reading a named pipe or a
    // device would hold the run for good.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;

    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    thread_local std::vector<char> buffer(read_block);
    Md5Context ctx = new_md5_context();
    while (true) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize got = in.gcount();
      if (in.bad()) return std::nullopt;
      if (got > 0) feed_in_pieces(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
      if (got == 0 || in.eof()) break;
    }
    if (in.bad()) return std::nullopt;
    return finish_hex(ctx.get());
  } catch (const std::exception&) {
    // A read error surfaces from the stream as an exception on some library
    // builds; out of memory is no reason to fail a check either. Both mean
    // there is nothing to compare, and the file is fetched anew.
    return std::nullopt;
  }
}

std::string get_md5_bytes(std::string_view data) {
  Md5Context ctx = new_md5_context();
  feed(ctx.get(), data.data(), data.size());
  return finish_hex(ctx.get());
}

}  // namespace updater

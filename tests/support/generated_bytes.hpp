// Bytes that tests and benches generate instead of reading: the same on
// every platform and every run for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace updater::test {

// `size` bytes spread like noise (splitmix64 from `seed`): no run of them
// compresses.
inline std::string noise_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

// `size` bytes of text-like lines made from `seed`: they compress well and
// never repeat exactly, so content-defined cuts still find places to fall.
inline std::string text_bytes(std::size_t size, std::uint64_t seed) {
  static constexpr const char* words[] = {"sword", "shield ", "lantern", "of the ", "north", "gate\n",
                                          "map_",  "42",      "tile=",   "quest ",  "\t",    "river"};
  const std::string noise = noise_bytes(size / 2 + 16, seed);
  std::string out;
  out.reserve(size + 16);
  for (std::size_t i = 0; out.size() < size; ++i)
    out += words[static_cast<unsigned char>(noise[i % noise.size()]) % 12];
  out.resize(size);
  return out;
}

}  // namespace updater::test

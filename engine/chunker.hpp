// Content-defined chunking: a file is cut where a rolling gear hash of the
// bytes just read meets a mask, so that where a cut falls depends on the
// bytes around it and not on their offset. An insertion or a rewrite then
// changes only the chunks around it; every chunk after them ends where it
// did before, shifted. The publisher and every updater must cut identically,
// on every platform: the gear table is written out as constants, and the
// cut depends on nothing but the parameters and the bytes.
//
// Within a chunk the first `min_size` bytes are never a cut. Up to
// `average_size` the mask is stricter than the average asks (two bits more)
// and beyond it looser (two bits fewer), so that chunk lengths gather near
// the average; at `max_size` the chunk ends whatever the hash says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace updater {

struct ChunkParameters {
  std::uint32_t min_size = 0;
  std::uint32_t average_size = 0;
  std::uint32_t max_size = 0;

  // The only parameters that are cut by: a quarter of the average, the
  // average, and eight times the average.
  static constexpr ChunkParameters for_average(std::uint32_t average) noexcept {
    return {average / 4, average, average * 8};
  }

  // Whether these are parameters that for_average gives for an average
  // that is a power of two between smallest_average and largest_average.
  bool valid() const noexcept;

  bool operator==(const ChunkParameters&) const = default;

  static constexpr std::uint32_t smallest_average = std::uint32_t{1} << 12;
  static constexpr std::uint32_t largest_average = std::uint32_t{1} << 24;
};

// The cutting of one stream of bytes, fed in pieces of any size: the cuts
// are the same whatever the pieces.
class Chunker {
 public:
  // `parameters` must be valid(); throws std::invalid_argument otherwise.
  explicit Chunker(const ChunkParameters& parameters);

  // Feeds the next piece. For each chunk that ends inside it, appends the
  // chunk's end (its offset from the stream's start plus its length) to
  // `ends`.
  void feed(std::string_view piece, std::vector<std::uint64_t>& ends);

  // Ends the stream: the end of the last chunk, when bytes follow the last
  // cut; nothing for an empty stream or one that ended on a cut.
  std::optional<std::uint64_t> finish() noexcept;

  const ChunkParameters& parameters() const noexcept { return parameters_; }

 private:
  ChunkParameters parameters_;
  std::uint64_t mask_before_average_;
  std::uint64_t mask_after_average_;
  std::uint64_t consumed_ = 0;      // bytes of the stream fed so far
  std::uint64_t chunk_length_ = 0;  // of them, bytes since the last cut
  std::uint64_t hash_ = 0;
};

// The ends of the chunks of `data` in one call.
std::vector<std::uint64_t> chunk_ends(std::string_view data, const ChunkParameters& parameters);

}  // namespace updater

#include "engine/chunker.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace updater {
namespace {

// One fixed random 64-bit value per byte value. The cuts of every published
// chunk list depend on these numbers: changing one changes where files are
// cut, and an updater with other numbers would find no chunk of its own.
constexpr std::uint64_t gear[256] = {
    0x4b2721f1d156f366u, 0x1c5070a5ff2f7550u, 0x04313bedef522e1eu, 0xe3194ca48ec497ceu, 0xc620ca9c5aac5b2fu,
    0x7c851d8552f426e9u, 0xb371d2bc25b84c1au, 0xdeb625ccd441776bu, 0x9bb779d957be4a50u, 0x1b3f4ef31a057aadu,
    0x8083748e4e3cf398u, 0x5ac5cc89e9ec9d1fu, 0x27d237cd43a12764u, 0xb9e53fd6f22d24d3u, 0xb9f7161d799d0ca6u,
    0x229e49a931c0e2a5u, 0xb9a28de5c9d3ae58u, 0x0637e7aded11aa75u, 0x388ff11dbfd28027u, 0x3b5ef9855bab37a9u,
    0x942c79efb629f361u, 0x8b50cacabf3cfe88u, 0x38732b2e37dbf0e3u, 0x1aa1651f7c036226u, 0xca0998eabfb297a9u,
    0x29a6d2ee47e6a5c3u, 0x59c70368ffec41a4u, 0x11d8b5bb518c8ed3u, 0x02dcf5de58b508a5u, 0x47fcd7a8dcf4ba3cu,
    0xff256e461a51b6e5u, 0xc313d34dd1faf61du, 0x5dc1ec97679c67d6u, 0x732ff043cd18707du, 0xcd03522c748205cdu,
    0x05232ae10c167ba4u, 0x2919299d668898ebu, 0xca2f8865f498b5cbu, 0x6c477b6c301c0d5bu, 0x142b7a6595e1c08cu,
    0x1a485627cc619a31u, 0xb4d7e105956b462cu, 0xc0eca77257914ec5u, 0xb05762b054238e27u, 0x9ded702f3b58a63eu,
    0x47a594d7df6c508bu, 0xc7447197dbbe6fb8u, 0x62cbe6bc40130917u, 0xd52e53f545567513u, 0xb41518a6fb73d6eeu,
    0xc55e5afbc8929f61u, 0xfcf228224074359bu, 0x584750684e04bdf3u, 0x9c7e3145c061d41au, 0x97d95d9b5875dfdcu,
    0x32724fce387abe87u, 0x0124d81edce68e20u, 0x12579e7d2e4b3a15u, 0xcb72b72f0c3cdf0eu, 0x4c4131252fd7bddcu,
    0xeb6ad5e662dab6acu, 0x30a9b041d8af3148u, 0x0a250fa73a63200bu, 0xe8f546e9143d4fffu, 0x839d00da863e6429u,
    0xa44914bfed4a8445u, 0x58955de869df7dcbu, 0x1d45ecf271f9dd92u, 0xffcef38e7eb8b575u, 0xb569e78c2eaea6a1u,
    0x96c2529166b18c42u, 0x1bd5a7b8956ee3a1u, 0xfeb33634b6dfde43u, 0xaae4c72698232393u, 0x288258ac5f065ad7u,
    0x4d977d0d3affa415u, 0x71110a81d14e50d1u, 0x2262262c3a7dbe44u, 0x0a6871de754c374du, 0x8c9010b0b50ccc0bu,
    0x22f9aa0249bc93d9u, 0xd2758065468d730eu, 0x80c51f7c6ad7358bu, 0xdef0bd8f956425c0u, 0x041ad1c8430cf012u,
    0x92a56678ecc9cc55u, 0x52e62b8c0a2deeeau, 0x69f3b1cb553ac37fu, 0xe6ca4679b0e40547u, 0x2f169a40b5c7f0feu,
    0x968a7a43d54d9a3du, 0x7e3e13269199aabeu, 0xff905c155102cd4au, 0x477e59b6e322a805u, 0x5a4116f5e65ca683u,
    0x5aba0f92a08e183au, 0xb50ab76099387d41u, 0xd55cdf492f2baed4u, 0xd93eca8559a691f7u, 0x292e0516bc0c4c4bu,
    0x2fd839036aad5a14u, 0xa75a4dc591c46d57u, 0x97f1f3e1c3ef18edu, 0xeb94d729cd079b25u, 0xdcb7b99bce8a20edu,
    0x5256dd4f19ec6efcu, 0x871a56574756ef69u, 0x451db5dbedaf8661u, 0x847169b4fca4fe60u, 0x865aca80bd1be5beu,
    0x95143a01fe5c26b1u, 0x1f2230857a8ba7a2u, 0x2474953109806046u, 0x6c093cfaa0e753b4u, 0xf39d900b5d81e10du,
    0xa34a9c65339cf9feu, 0x89bbae7a9039cf57u, 0xa1b0562ecfa4895fu, 0x65a36970b7ff2635u, 0xf27e5979e7c5147eu,
    0xdd84d5767798558cu, 0x19050f4937714a48u, 0x27937bbcca99e3dfu, 0x118b273c8c76c6a2u, 0xd2b91ff95089a90bu,
    0xceb66f1a81486c49u, 0x5f707a85a528603du, 0xc8e43489fd7af6dcu, 0x124353e9a2fa8d26u, 0xbdca4b89fdde6abbu,
    0xca907190a23c2d5au, 0xbd950267d367910bu, 0x56e7fce416ec6fb0u, 0xb81d52d1dc0c8426u, 0x3c8b0ce8f506f8e1u,
    0xd44f4965e40ef4cfu, 0x388e1a3698bbb9fbu, 0x58a122572db1a4cau, 0x411b2f0681d5e008u, 0xe87c6c821afe77dfu,
    0x095877bf8ee416dau, 0x1a4ecc6385926b68u, 0x97ffad3e7327e9dcu, 0xa1be50d75f58707eu, 0xea8b1761bee81a46u,
    0xd7a0148cf59b77f1u, 0x1fe0f24abcc63782u, 0x230309c7ea650826u, 0x90f57351679245dau, 0x223138b9f6c95946u,
    0xe12a8c436b6bfad7u, 0xc2f565523e1e223au, 0xd17f3fc79575b868u, 0x128555ffedd9a0ddu, 0x26ba69230e2114e3u,
    0xe0d31f8b44cc2ef9u, 0xb730b476e5487e42u, 0xb4d391199e6ba81eu, 0xe8c10637c13a9eb5u, 0xd6cac729146c3d73u,
    0x44acf1c7edfdd19du, 0x6bc02569bbe1f599u, 0x329217ec47e8b2f1u, 0x02d79a95efe639f2u, 0x5d805daea8e8741au,
    0xfdc05676fd4ae5c1u, 0xd4a41dd965607615u, 0x78fe11078752e8bcu, 0xc72cdcb6909979eau, 0x51fe19bfc1307fe7u,
    0x8c83b73bbb408fb5u, 0xaedccd942c26dbe1u, 0x2bbc0e53cd63c479u, 0x6874eabade62bb67u, 0x1d5384646c9d7c67u,
    0xcf90720c738b908cu, 0x7c643fa0c44f8b24u, 0xe44411117bd8738au, 0x2573440fe8a964bbu, 0x12c55c488374a6a6u,
    0xb913fe925399e1eeu, 0xff04a2468efe565eu, 0x4ca99f302bc3b393u, 0xbbea7d84840d334au, 0x8be1637b7cf48235u,
    0xd5c4595c2921094bu, 0x87849c1f63390359u, 0xd72bf292375da336u, 0x431b9fe6a14a89e8u, 0xdd5e303c104a9f0bu,
    0x76a4ff384290920fu, 0x8e85ea1045eed414u, 0x0df47d16fecd1c9du, 0x60486e5c7ccab3ccu, 0x5d3d5e5d52a57a07u,
    0x5ed277f27fed5975u, 0x8fbf68084cc430e0u, 0x5fab41ca0a4b2b4du, 0xbca4f27d07725e09u, 0xf9470705559b4ff0u,
    0x103ac77f749cdf95u, 0x305bd753f8918a32u, 0xc84ec1f29d4916acu, 0x666885cf8ae8b933u, 0xaf2082fe8294dd1au,
    0x82dc76451eae2affu, 0xfce555fdacc7f074u, 0x8a707825b942b9b1u, 0x589e687b935b48a9u, 0x3271a3f482e7c969u,
    0xef87251ebdfbd7ddu, 0x89851b9eded76465u, 0x9a85aae2671dde7bu, 0x295d51618ba80fdeu, 0xaa7c316966ecca03u,
    0x0f9122ec712438ebu, 0xad9c09d3ab360d2bu, 0xf3fbe99872a96a91u, 0x6e0f9da94f6fd2d3u, 0xf3715db2af1e048au,
    0x08f91468996f63f8u, 0x1bf1bbad3b298a81u, 0xa3d1f7f0c1dcb362u, 0x3eebb2e981f3f896u, 0xc5a454e1b9e38f2eu,
    0x8ae991e7d4d183deu, 0x36dbce12f4879eecu, 0xeb1dd885f4003784u, 0x17393e0710e7dbcau, 0xf7e83fa877f87a7fu,
    0x2bccc7bafacc206cu, 0xbcbed03a54ab3ecfu, 0x8fcbcdab8e20ed4eu, 0x93391a7ae20a85c0u, 0xd87e47e1614e7033u,
    0x6026834c00ca814cu, 0x206e218aba030a69u, 0xa2e23d7c46615c46u, 0x845da0b220414bd1u, 0x89ed36328282ff5fu,
    0x47c5e886d423a334u, 0x7d6e7a52eac2b37fu, 0x31f939a3c51fa245u, 0x0d6fbd395d2895abu, 0xa66bcfcd964f58bau,
    0x000aa648097f3bf6u, 0x2d0c272b7ff28f0bu, 0x54ea0dfd1c641b95u, 0xfa1465af4533daedu, 0xac1ee11136e2a6cau,
    0xd3b3a56464f01c7cu, 0x91f07c2fca876331u, 0xe29ce2fcdfc364e4u, 0xb338a4ce41703290u, 0x46fc1aee0a2205b8u,
    0x7460385371dad7dfu,
};

// The top `bits` bits. The gear hash shifts left once per byte, so its top
// bits depend on the last 64 bytes read and its low bits only on the last
// few; a cut is judged by the top bits.
constexpr std::uint64_t top_bits(unsigned bits) noexcept { return ~std::uint64_t{0} << (64 - bits); }

}  // namespace

bool ChunkParameters::valid() const noexcept {
  return average_size >= smallest_average && average_size <= largest_average &&
         std::has_single_bit(average_size) && *this == for_average(average_size);
}

Chunker::Chunker(const ChunkParameters& parameters) : parameters_(parameters) {
  if (!parameters.valid()) throw std::invalid_argument("chunk parameters out of their bounds");
  const auto bits = static_cast<unsigned>(std::countr_zero(parameters.average_size));
  mask_before_average_ = top_bits(bits + 2);
  mask_after_average_ = top_bits(bits - 2);
}

void Chunker::feed(std::string_view piece, std::vector<std::uint64_t>& ends) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t size = piece.size();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t left = size - at;
    if (chunk_length_ < parameters_.min_size) {
      // The start of a chunk is never a cut, and is not hashed.
      const auto skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(parameters_.min_size - chunk_length_, left));
      chunk_length_ += skip;
      at += skip;
      continue;
    }
    const bool before_average = chunk_length_ < parameters_.average_size;
    const std::uint64_t mask = before_average ? mask_before_average_ : mask_after_average_;
    const std::uint64_t region_end = before_average ? parameters_.average_size : parameters_.max_size;
    const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(region_end - chunk_length_, left));
    std::uint64_t hash = hash_;
    std::size_t taken = 0;
    bool cut = false;
    while (taken < run) {
      hash = (hash << 1) + gear[bytes[at + taken]];
      ++taken;
      if ((hash & mask) == 0) {
        cut = true;
        break;
      }
    }
    at += taken;
    chunk_length_ += taken;
    hash_ = hash;
    if (cut || chunk_length_ == parameters_.max_size) {
      ends.push_back(consumed_ + at);
      chunk_length_ = 0;
      hash_ = 0;
    }
  }
  consumed_ += size;
}

std::optional<std::uint64_t> Chunker::finish() noexcept {
  if (chunk_length_ == 0) return std::nullopt;
  chunk_length_ = 0;
  hash_ = 0;
  return consumed_;
}

std::vector<std::uint64_t> chunk_ends(std::string_view data, const ChunkParameters& parameters) {
  Chunker chunker(parameters);
  std::vector<std::uint64_t> ends;
  chunker.feed(data, ends);
  if (const auto last = chunker.finish()) ends.push_back(*last);
  return ends;
}

}  // namespace updater

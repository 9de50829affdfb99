#include "tools/publish/build_version.hpp"

#include <cstddef>

namespace updater::publish {
namespace {

constexpr std::uint32_t resource_type_version = 16;
constexpr std::uint32_t fixed_file_info_signature = 0xFEEF04BD;
constexpr std::uint32_t subdirectory_bit = 0x80000000;

class Image {
 public:
  explicit Image(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> u16(std::uint64_t at) const { return little(at, 2); }
  std::optional<std::uint32_t> u32(std::uint64_t at) const { return little(at, 4); }

 private:
  std::optional<std::uint32_t> little(std::uint64_t at, unsigned width) const {
    if (at > bytes_.size() || bytes_.size() - at < width) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= std::uint32_t{static_cast<unsigned char>(bytes_[at + i])} << (8 * i);
    }
    return value;
  }
  std::string_view bytes_;
};

struct Section {
  std::uint32_t address = 0;  // where it is loaded
  std::uint32_t size = 0;     // of its bytes in the file
  std::uint32_t offset = 0;   // of its bytes in the file
};

// The file offset of `rva` in `section`, or nothing outside its bytes.
std::optional<std::uint64_t> file_offset(const Section& section, std::uint32_t rva) {
  if (rva < section.address || rva - section.address >= section.size) return std::nullopt;
  return std::uint64_t{section.offset} + (rva - section.address);
}

// The entry of the resource directory at `dir` (an offset from the section's
// start) with the id `id`, or its first entry when `id` is nothing.
std::optional<std::uint32_t> directory_entry(const Image& image, std::uint64_t base, std::uint32_t dir,
                                             std::optional<std::uint32_t> id) {
  const auto named = image.u16(base + dir + 12);
  const auto ids = image.u16(base + dir + 14);
  if (!named || !ids) return std::nullopt;
  const std::uint32_t count = *named + *ids;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = base + dir + 16 + std::uint64_t{i} * 8;
    const auto name = image.u32(entry);
    const auto target = image.u32(entry + 4);
    if (!name || !target) return std::nullopt;
    if (!id || (i >= *named && *name == *id)) return *target;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> windows_file_version(std::string_view bytes) {
  const Image image(bytes);
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const auto pe = image.u32(0x3c);
  if (!pe || image.u32(*pe) != 0x00004550u) return std::nullopt;  // "PE\0\0"
  const std::uint64_t coff = std::uint64_t{*pe} + 4;
  const auto sections = image.u16(coff + 2);
  const auto optional_size = image.u16(coff + 16);
  const std::uint64_t optional = coff + 20;
  const auto magic = image.u16(optional);
  if (!sections || !optional_size || !magic) return std::nullopt;
  std::uint64_t directories = 0;
  if (*magic == 0x10b) {
    directories = 96;
  } else if (*magic == 0x20b) {
    directories = 112;
  } else {
    return std::nullopt;
  }
  const auto directory_count = image.u32(optional + directories - 4);
  if (!directory_count || *directory_count < 3 || directories + 3 * 8 > *optional_size) return std::nullopt;
  const auto resources = image.u32(optional + directories + 2 * 8);
  if (!resources || *resources == 0) return std::nullopt;

  // The section that holds the resources.
  std::optional<Section> holder;
  const std::uint64_t table = optional + *optional_size;
  for (std::uint32_t i = 0; i < *sections && !holder; ++i) {
    const std::uint64_t at = table + std::uint64_t{i} * 40;
    const auto address = image.u32(at + 12);
    const auto size = image.u32(at + 16);
    const auto offset = image.u32(at + 20);
    if (!address || !size || !offset) return std::nullopt;
    const Section section{*address, *size, *offset};
    if (file_offset(section, *resources)) holder = section;
  }
  if (!holder) return std::nullopt;
  const std::uint64_t base = *file_offset(*holder, *resources);

  // Type, then the first name, then the first language.
  auto entry = directory_entry(image, base, 0, resource_type_version);
  if (!entry || (*entry & subdirectory_bit) == 0) return std::nullopt;
  entry = directory_entry(image, base, *entry & ~subdirectory_bit, std::nullopt);
  if (!entry || (*entry & subdirectory_bit) == 0) return std::nullopt;
  entry = directory_entry(image, base, *entry & ~subdirectory_bit, std::nullopt);
  if (!entry || (*entry & subdirectory_bit) != 0) return std::nullopt;
  const auto data_rva = image.u32(base + *entry);
  const auto data_size = image.u32(base + *entry + 4);
  if (!data_rva || !data_size) return std::nullopt;
  const auto data = file_offset(*holder, *data_rva);
  if (!data) return std::nullopt;

  // VS_VERSIONINFO: its length, the value's length, its type, the key
  // "VS_VERSION_INFO" in UTF-16 with its end, then the fixed file info on a
  // 32-bit boundary.
  static constexpr char16_t key[] = u"VS_VERSION_INFO";
  const auto value_length = image.u16(*data + 2);
  if (!value_length || *value_length < 52) return std::nullopt;
  for (std::size_t i = 0; i < sizeof key / sizeof key[0]; ++i) {
    if (image.u16(*data + 6 + 2 * i) != std::uint32_t{key[i]}) return std::nullopt;
  }
  const std::uint64_t fixed = *data + ((6 + sizeof key + 3) & ~std::uint64_t{3});
  if (fixed + 52 > *data + *data_size) return std::nullopt;
  if (image.u32(fixed) != fixed_file_info_signature) return std::nullopt;
  const auto high = image.u32(fixed + 8);
  const auto low = image.u32(fixed + 12);
  if (!high || !low) return std::nullopt;
  return (std::uint64_t{*high} << 32) | *low;
}

}  // namespace updater::publish

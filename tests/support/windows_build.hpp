// A small Windows executable as the publisher meets an updater build: a PE
// image whose version resource carries `version` (the four 16-bit fields of
// its file version as one number), followed by `tail`, which makes builds
// of one version differ. It is not meant to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace updater::test {

inline std::string windows_build(std::uint64_t version, std::string_view tail = {}) {
  std::string out;
  const auto put = [&](std::size_t at, std::uint64_t value, unsigned width) {
    if (out.size() < at + width) out.resize(at + width, '\0');
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  constexpr std::size_t pe = 0x40, optional = pe + 24, optional_size = 240,
                        section = optional + optional_size;
  constexpr std::size_t raw = 0x200, address = 0x1000, info = 0x58, info_size = 40 + 52;
  constexpr std::size_t resources_size = info + info_size;
  out = "MZ";
  put(0x3c, pe, 4);
  put(pe, 0x00004550, 4);                   // "PE\0\0"
  put(pe + 4, 0x8664, 2);                   // x86-64
  put(pe + 6, 1, 2);                        // one section
  put(pe + 20, optional_size, 2);           // the optional header's size
  put(pe + 22, 0x22, 2);                    // an executable image
  put(optional, 0x20b, 2);                  // PE32+
  put(optional + 108, 16, 4);               // data directories
  put(optional + 112 + 2 * 8, address, 4);  // the resources
  put(optional + 112 + 2 * 8 + 4, resources_size, 4);
  put(section, 0x637273722e, 8);  // ".rsrc"
  put(section + 8, resources_size, 4);
  put(section + 12, address, 4);
  put(section + 16, resources_size, 4);
  put(section + 20, raw, 4);
  // The resource tree: type 16 (a version), name 1, language 0x409.
  put(raw + 0x0e, 1, 2);
  put(raw + 0x10, 16, 4);
  put(raw + 0x14, 0x80000000 | 0x18, 4);
  put(raw + 0x18 + 0x0e, 1, 2);
  put(raw + 0x28, 1, 4);
  put(raw + 0x2c, 0x80000000 | 0x30, 4);
  put(raw + 0x30 + 0x0e, 1, 2);
  put(raw + 0x40, 0x409, 4);
  put(raw + 0x44, 0x48, 4);
  put(raw + 0x48, address + info, 4);
  put(raw + 0x4c, info_size, 4);
  // VS_VERSIONINFO with its VS_FIXEDFILEINFO.
  const std::size_t v = raw + info;
  put(v, info_size, 2);
  put(v + 2, 52, 2);
  const std::u16string_view key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) put(v + 6 + 2 * i, key[i], 2);
  put(v + 6 + 2 * key.size(), 0, 2);
  put(v + 40, 0xFEEF04BD, 4);
  put(v + 44, 0x10000, 4);
  put(v + 48, version >> 32, 4);
  put(v + 52, version & 0xffffffff, 4);
  put(v + 56, version >> 32, 4);
  put(v + 60, version & 0xffffffff, 4);
  put(v + 64, 0x3f, 4);
  put(v + 72, 0x40004, 4);
  put(v + 76, 1, 4);
  put(v + 91, 0, 1);
  out.append(tail);
  return out;
}

}  // namespace updater::test

// The banner and the icon of the Windows window: read from a file in
// development mode, from the executable's own resources in the packaged
// build; the banner decoded by WIC and scaled by whole-number factors.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ui/banner_scale.hpp"

namespace updater::win32 {

// The packaged build's resource folder. No file on Windows can lie there (a
// name cannot hold ':'): a path inside it names a resource of the
// executable, its name being the rest of the path ("banner.png").
inline constexpr std::string_view resource_folder = ":resources";

// The resource that `path` names, or nothing for a path outside the folder.
std::optional<std::wstring> resource_name(std::string_view path);

// The whole content of `path`: a resource of `module` (RCDATA), or a
// regular file of at most `limit` bytes. Nothing for a missing entry, a
// folder, a device or pipe (whose reading may never end), or a longer file.
std::optional<std::string> read_picture_source(std::string_view path, HMODULE module, std::size_t limit);

// Whether anything lies at `path`: a resource of `module` or any file
// system entry.
bool source_exists(std::string_view path, HMODULE module);

// The picture in `bytes` (any format that WIC decodes: PNG, GIF, BMP, JPEG,
// ...), as premultiplied BGRA. Nothing for damaged or unknown data, or a
// picture of more than `max_pixels` pixels.
std::optional<banner::Pixels> decode_picture(const std::string& bytes, long long max_pixels);

// The window's banner for a slot of `slot_width` by `slot_height` pixels:
// decoded, then shrunk or enlarged by the whole-number factor of the
// toolkit way. Nothing when the picture is missing or any step fails.
std::optional<banner::Pixels> load_banner(std::string_view path, HMODULE module, long long slot_width,
                                          long long slot_height);

// `picture` resampled to `width` by `height` with WIC's high-quality cubic
// filter: the banner on a monitor whose DPI is above 96. Nothing on failure.
std::optional<banner::Pixels> resample(const banner::Pixels& picture, int width, int height);

// The icon in the .ico file or ICON resource at `path`, in the image
// nearest to `size` by `size` pixels; null on any failure. The caller
// destroys it.
HICON load_icon(std::string_view path, HMODULE module, int size);

}  // namespace updater::win32

// The image-library way of loading the banner, built when the build has
// libvips.
#include <QFile>
#include <climits>
#include <cstring>
#include <vips/vips8>

#include "ui/qt/banner.hpp"

namespace updater::banner {

namespace {

bool library_ready() {
  static const bool ready = [] {
    if (vips_init("updater") != 0) return false;
    // One picture is loaded once; nothing is worth keeping in a cache.
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

}  // namespace

bool has_image_library() { return true; }

std::optional<QImage> load_image_library_way(const QString& path, long long slot_width,
                                             long long slot_height) {
  if (slot_width <= 0 || slot_height <= 0 || slot_width > INT_MAX / 4 || slot_height > INT_MAX / 4)
    return std::nullopt;
  // Read through Qt so that a picture inside the executable's resources is
  // found the same way as one on disk.
  if (!is_readable_file(path)) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError || bytes.isEmpty()) return std::nullopt;
  if (!library_ready()) return std::nullopt;

  try {
    using vips::VImage;
    VImage image = VImage::new_from_buffer(bytes.constData(), static_cast<size_t>(bytes.size()), "",
                                           VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    // Damaged data must fail the load rather than give a part of the picture.
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (!image.has_alpha()) image = image.bandjoin_const({255.0});
    if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
    if (image.bands() != 4 || image.width() <= 0 || image.height() <= 0) return std::nullopt;

    const double hscale = static_cast<double>(slot_width) / image.width();
    const double vscale = static_cast<double>(slot_height) / image.height();
    image =
        image.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (image.width() != slot_width || image.height() != slot_height || image.bands() != 4 ||
        image.format() != VIPS_FORMAT_UCHAR)
      return std::nullopt;

    size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    if (pixels == nullptr) return std::nullopt;
    const size_t row = static_cast<size_t>(slot_width) * 4;
    if (size != row * static_cast<size_t>(slot_height)) {
      g_free(pixels);
      return std::nullopt;
    }
    QImage result(static_cast<int>(slot_width), static_cast<int>(slot_height), QImage::Format_RGBA8888);
    if (result.isNull()) {
      g_free(pixels);
      return std::nullopt;
    }
    for (int y = 0; y < result.height(); ++y)
      std::memcpy(result.scanLine(y),
                  static_cast<const unsigned char*>(pixels) + row * static_cast<size_t>(y), row);
    g_free(pixels);
    return result;
  } catch (const vips::VError&) {
    vips_error_clear();
    return std::nullopt;
  }
}

}  // namespace updater::banner

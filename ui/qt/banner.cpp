#include "ui/qt/banner.hpp"

#include <QFileInfo>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace updater::banner {

namespace {

long long ceil_div(long long value, long long divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

QImage shrink_by(const QImage& image, int factor) {
  if (image.isNull() || factor < 1) return {};
  const QImage source = image.convertToFormat(QImage::Format_ARGB32);
  if (source.isNull()) return {};
  const long long width = ceil_div(source.width(), factor);
  const long long height = ceil_div(source.height(), factor);
  QImage result(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32);
  if (result.isNull()) return {};
  for (long long y = 0; y < height; ++y) {
    const auto* in =
        reinterpret_cast<const std::uint32_t*>(source.constScanLine(static_cast<int>(y * factor)));
    auto* out = reinterpret_cast<std::uint32_t*>(result.scanLine(static_cast<int>(y)));
    for (long long x = 0; x < width; ++x) out[x] = in[x * factor];
  }
  return result;
}

QImage enlarge_by(const QImage& image, int factor) {
  if (image.isNull() || factor < 1) return {};
  const long long width = static_cast<long long>(image.width()) * factor;
  const long long height = static_cast<long long>(image.height()) * factor;
  if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) return {};
  const QImage source = image.convertToFormat(QImage::Format_ARGB32);
  if (source.isNull()) return {};
  QImage result(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32);
  if (result.isNull()) return {};
  for (long long y = 0; y < height; ++y) {
    const auto* in =
        reinterpret_cast<const std::uint32_t*>(source.constScanLine(static_cast<int>(y / factor)));
    auto* out = reinterpret_cast<std::uint32_t*>(result.scanLine(static_cast<int>(y)));
    for (long long x = 0; x < width; ++x) out[x] = in[x / factor];
  }
  return result;
}

QImage scale_toolkit_way(const QImage& image, long long slot_width, long long slot_height) {
  if (image.isNull()) return {};
  const ScalePlan plan = plan_toolkit_scale(image.width(), image.height(), slot_width, slot_height);
  switch (plan.kind) {
    case ScaleKind::Shrink:
      return shrink_by(image, plan.factor);
    case ScaleKind::Enlarge:
      return enlarge_by(image, plan.factor);
    case ScaleKind::Unchanged:
      break;
  }
  return image;
}

bool is_readable_file(const QString& path) {
  // A regular file, or a link to one (resources included): opening a named
  // pipe would wait for a writer, and a device may never end.
  return QFileInfo(path).isFile();
}

std::optional<QImage> load_toolkit_way(const QString& path, long long slot_width, long long slot_height) {
  if (!is_readable_file(path)) return std::nullopt;
  QImage image;
  if (!image.load(path)) return std::nullopt;
  QImage scaled = scale_toolkit_way(image, slot_width, slot_height);
  if (scaled.isNull()) return std::nullopt;
  return scaled;
}

std::optional<QImage> load_banner_image(const QString& path, long long slot_width, long long slot_height) {
  if (!QFileInfo::exists(path)) return std::nullopt;
  if (has_image_library()) return load_image_library_way(path, slot_width, slot_height);
  return load_toolkit_way(path, slot_width, slot_height);
}

#ifndef UPDATER_WITH_VIPS
bool has_image_library() { return false; }

std::optional<QImage> load_image_library_way(const QString&, long long, long long) { return std::nullopt; }
#endif

}  // namespace updater::banner

#include "ui/banner.hpp"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace updater::banner {

namespace {

// A factor as an int. A ratio can be huge (a slot of zero pixels) or not a
// number at all; shrinking by more than the picture's size gives the same
// one-pixel result, so the factor is held at that bound.
int clamp_factor(double rounded, long long bound) {
  if (!(rounded >= 1.0)) return 1;
  const double top = static_cast<double>(
      std::max<long long>(1, std::min<long long>(bound, std::numeric_limits<int>::max())));
  return static_cast<int>(std::min(rounded, top));
}

long long ceil_div(long long value, long long divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

double round_half_even(double value) {
  if (!std::isfinite(value)) return value;
  const double below = std::floor(value);
  const double rest = value - below;
  if (rest > 0.5) return below + 1.0;
  if (rest < 0.5) return below;
  return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

ScalePlan plan_toolkit_scale(long long width, long long height, long long slot_width, long long slot_height) {
  if (width <= 0 || height <= 0) return {};
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double sw = static_cast<double>(slot_width);
  const double sh = static_cast<double>(slot_height);
  if (width > slot_width || height > slot_height) {
    const double ratio = std::max(w / sw, h / sh);
    return {ScaleKind::Shrink, clamp_factor(round_half_even(ratio), std::max(width, height))};
  }
  if (width < slot_width && height < slot_height) {
    const double ratio = std::min(sw / w, sh / h);
    return {ScaleKind::Enlarge, clamp_factor(round_half_even(ratio), std::numeric_limits<int>::max())};
  }
  return {};
}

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

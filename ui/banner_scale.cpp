#include "ui/banner_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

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

bool well_formed(const Pixels& picture) {
  return picture.width > 0 && picture.height > 0 &&
         picture.data.size() ==
             static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
}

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

std::optional<Pixels> shrink_pixels(const Pixels& picture, int factor) {
  if (factor < 1 || !well_formed(picture)) return std::nullopt;
  Pixels result;
  result.width = static_cast<int>(ceil_div(picture.width, factor));
  result.height = static_cast<int>(ceil_div(picture.height, factor));
  result.data.resize(static_cast<std::size_t>(result.width) * static_cast<std::size_t>(result.height));
  const auto in_width = static_cast<std::size_t>(picture.width);
  const auto out_width = static_cast<std::size_t>(result.width);
  const auto step = static_cast<std::size_t>(factor);
  for (std::size_t y = 0; y < static_cast<std::size_t>(result.height); ++y) {
    const std::uint32_t* in = picture.data.data() + y * step * in_width;
    std::uint32_t* out = result.data.data() + y * out_width;
    for (std::size_t x = 0; x < out_width; ++x) out[x] = in[x * step];
  }
  return result;
}

std::optional<Pixels> enlarge_pixels(const Pixels& picture, int factor, long long max_pixels) {
  if (factor < 1 || !well_formed(picture)) return std::nullopt;
  const long long width = static_cast<long long>(picture.width) * factor;
  const long long height = static_cast<long long>(picture.height) * factor;
  if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max())
    return std::nullopt;
  if (height != 0 && width > max_pixels / height) return std::nullopt;
  Pixels result;
  result.width = static_cast<int>(width);
  result.height = static_cast<int>(height);
  result.data.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const auto in_width = static_cast<std::size_t>(picture.width);
  const auto out_width = static_cast<std::size_t>(width);
  const auto step = static_cast<std::size_t>(factor);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    const std::uint32_t* in = picture.data.data() + (y / step) * in_width;
    std::uint32_t* out = result.data.data() + y * out_width;
    for (std::size_t x = 0; x < out_width; ++x) out[x] = in[x / step];
  }
  return result;
}

std::optional<Pixels> scale_pixels_toolkit_way(Pixels picture, long long slot_width, long long slot_height,
                                               long long max_pixels) {
  if (!well_formed(picture)) return std::nullopt;
  const ScalePlan plan = plan_toolkit_scale(picture.width, picture.height, slot_width, slot_height);
  switch (plan.kind) {
    case ScaleKind::Shrink:
      return shrink_pixels(picture, plan.factor);
    case ScaleKind::Enlarge:
      return enlarge_pixels(picture, plan.factor, max_pixels);
    case ScaleKind::Unchanged:
      break;
  }
  return picture;
}

}  // namespace updater::banner

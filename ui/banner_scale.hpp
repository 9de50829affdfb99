// The toolkit way of scaling the banner, with no toolkit in it: the rule that
// picks a whole-number factor for a picture and its slot, and the shrink and
// enlarge by that factor on 32-bit pixels. Every front-end scales with it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace updater::banner {

// What the toolkit way does with a picture of a given size.
enum class ScaleKind { Unchanged, Shrink, Enlarge };

struct ScalePlan {
  ScaleKind kind = ScaleKind::Unchanged;
  int factor = 1;  // at least 1
  friend bool operator==(const ScalePlan&, const ScalePlan&) = default;
};

// The nearest whole number; a value exactly halfway goes to the even one.
double round_half_even(double value);

// The factor rule of the toolkit way for a picture of `width` by `height`
// pixels and a slot of `slot_width` by `slot_height`.
ScalePlan plan_toolkit_scale(long long width, long long height, long long slot_width, long long slot_height);

// A picture as rows of 32-bit pixels, top row first, no padding.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> data;  // width * height
};

// Columns and rows 0, f, 2f, ... kept, the others dropped: ceil(w / f) by
// ceil(h / f). Nothing for a factor below 1 or a malformed picture.
std::optional<Pixels> shrink_pixels(const Pixels& picture, int factor);

// Every pixel a block of f by f: w * f by h * f. Nothing for a factor below
// 1, a malformed picture or a result beyond `max_pixels`.
std::optional<Pixels> enlarge_pixels(const Pixels& picture, int factor, long long max_pixels);

// The toolkit way on pixels already decoded.
std::optional<Pixels> scale_pixels_toolkit_way(Pixels picture, long long slot_width, long long slot_height,
                                               long long max_pixels);

}  // namespace updater::banner

#include "ui/stack_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "ui/window_rules.hpp"

namespace updater {

std::vector<StackPlace> place_stacked(int width, int top, const std::vector<StackSlot>& elements) {
  std::vector<StackPlace> placed;
  placed.reserve(elements.size());
  int y = top;
  for (const StackSlot& element : elements) {
    y += element.space;
    // Floor division, so that a wider element's extra pixel goes to the right
    // edge just as a narrower one's leftover pixel does.
    const int difference = width - element.natural.width;
    const int x = difference >= 0 ? difference / 2 : -((-difference + 1) / 2);
    placed.push_back({x, y, element.natural.width, element.natural.height});
    y += element.natural.height + element.space;
  }
  return placed;
}

namespace {

struct RowPart {
  StackSize natural;
  int side = 0;  // on its left and on its right
};

// Each part's place in the row, and the row's size.
std::vector<StackPlace> place_row(std::initializer_list<RowPart> parts, StackSize& size) {
  size = {};
  for (const RowPart& part : parts) {
    size.width += part.natural.width + 2 * part.side;
    size.height = std::max(size.height, part.natural.height);
  }
  std::vector<StackPlace> placed;
  int x = 0;
  for (const RowPart& part : parts) {
    x += part.side;
    placed.push_back({x, (size.height - part.natural.height) / 2, part.natural.width, part.natural.height});
    x += part.natural.width + part.side;
  }
  return placed;
}

}  // namespace

int scale_to_dpi(int pixels, int dpi) {
  const std::int64_t product = static_cast<std::int64_t>(pixels) * dpi;
  // Halves away from zero, as the system's own scaling rounds them.
  return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}

ClientRow place_client_row(StackSize label, StackSize selector, int dpi) {
  ClientRow row;
  const std::vector<StackPlace> placed =
      place_row({{label, 0}, {selector, scale_to_dpi(window_layout::selector_side_space, dpi)}}, row.size);
  row.label = placed[0];
  row.selector = placed[1];
  return row;
}

ButtonRow place_button_row(StackSize update, StackSize play, int dpi) {
  ButtonRow row;
  const int side = scale_to_dpi(window_layout::button_side_space, dpi);
  const std::vector<StackPlace> placed = place_row({{update, side}, {play, side}}, row.size);
  row.update = placed[0];
  row.play = placed[1];
  return row;
}

}  // namespace updater

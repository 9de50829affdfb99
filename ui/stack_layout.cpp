#include "ui/stack_layout.hpp"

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

}  // namespace updater

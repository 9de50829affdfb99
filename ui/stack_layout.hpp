// The window's layout: elements stacked from top to bottom, each centred at
// its natural size with a space above it and the same space below it.
//
// Nothing is stretched and nothing is shrunk: an element wider than the
// window keeps its size and is placed so that the window's edges cut it on
// both sides, which shows its middle; content below the lower edge is cut
// off by it; height left over stays empty at the bottom.
//
// No toolkit in it: every front-end places its widgets with it.
#pragma once

#include <vector>

namespace updater {

struct StackSize {
  int width = 0;
  int height = 0;
  bool operator==(const StackSize&) const = default;
};

// An element's place in the window: its top-left corner and its size.
struct StackPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const StackPlace&) const = default;
};

struct StackSlot {
  StackSize natural;
  int space = 0;  // above and below
};

// Where each element goes in a window `width` pixels wide whose content
// starts at `top`.
std::vector<StackPlace> place_stacked(int width, int top, const std::vector<StackSlot>& elements);

}  // namespace updater

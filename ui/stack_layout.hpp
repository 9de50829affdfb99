// The window's layout: elements stacked from top to bottom, each centred at
// its natural size with a space above it and the same space below it.
//
// Nothing is stretched and nothing is shrunk: an element wider than the
// window keeps its size and is placed so that the window's edges cut it on
// both sides, which shows its middle; content below the lower edge is cut
// off by it; height left over stays empty at the bottom.
//
// No toolkit in it: every front-end places its widgets with it, and measures
// only its own controls.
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

// --- The window's two rows ----------------------------------------------------
// A row's parts stand from left to right, each with its own space on its left
// and on its right; the row is as high as its highest part, and each part is
// centred on that height. A row is placed in the stack as one element; the
// parts' places are relative to the row's top-left corner.
//
// The spaces are the window's pixels at 96 dots per inch, scaled to `dpi`; a
// toolkit that scales by itself passes 96.

struct ClientRow {
  StackSize size;
  StackPlace label;     // "Client version:", no space of its own
  StackPlace selector;  // with its space on each side
};

struct ButtonRow {
  StackSize size;
  StackPlace update;  // "Check for Updates"
  StackPlace play;    // "Play"; the two spaces between them add up
};

ClientRow place_client_row(StackSize label, StackSize selector, int dpi = 96);
ButtonRow place_button_row(StackSize update, StackSize play, int dpi = 96);

// `pixels` at 96 dots per inch, at `dpi`, rounded to the nearest pixel.
int scale_to_dpi(int pixels, int dpi);

}  // namespace updater

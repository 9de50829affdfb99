#include "ui/qt/layouts.hpp"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>
#include <vector>

#include "ui/stack_layout.hpp"

namespace updater {

StackLayout::StackLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
  // The window's size is fixed by the window itself; the layout never asks
  // it to grow.
  setSizeConstraint(QLayout::SetNoConstraint);
}

StackLayout::~StackLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void StackLayout::add(QWidget* widget, int space) {
  addChildWidget(widget);
  entries_.append({new QWidgetItem(widget), space});
  invalidate();
}

void StackLayout::addItem(QLayoutItem* item) { entries_.append({item, 0}); }

QLayoutItem* StackLayout::itemAt(int index) const {
  return index >= 0 && index < entries_.size() ? entries_[index].item : nullptr;
}

QLayoutItem* StackLayout::takeAt(int index) {
  if (index < 0 || index >= entries_.size()) return nullptr;
  return entries_.takeAt(index).item;
}

int StackLayout::count() const { return static_cast<int>(entries_.size()); }

QSize StackLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const Entry& entry : entries_) {
    const QSize natural = entry.item->sizeHint();
    width = std::max(width, natural.width());
    height += natural.height() + 2 * entry.space;
  }
  return {width, height};
}

QSize StackLayout::minimumSize() const { return {0, 0}; }

void StackLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  std::vector<StackSlot> elements;
  elements.reserve(static_cast<std::size_t>(entries_.size()));
  for (const Entry& entry : entries_) {
    const QSize natural = entry.item->sizeHint();
    elements.push_back({{natural.width(), natural.height()}, entry.space});
  }
  const std::vector<StackPlace> placed = place_stacked(rect.width(), rect.top(), elements);
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    const StackPlace& place = placed[static_cast<std::size_t>(i)];
    const QRect target(rect.left() + place.x, place.y, place.width, place.height);
    // Set on the widget itself: a layout item would squeeze it to the rectangle.
    if (QWidget* widget = entries_[i].item->widget())
      widget->setGeometry(target);
    else
      entries_[i].item->setGeometry(target);
  }
}

}  // namespace updater

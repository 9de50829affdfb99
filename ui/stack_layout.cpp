#include "ui/stack_layout.hpp"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>

namespace updater {

std::vector<QRect> place_stacked(int width, int top, const std::vector<StackSlot>& elements) {
  std::vector<QRect> placed;
  placed.reserve(elements.size());
  int y = top;
  for (const StackSlot& element : elements) {
    y += element.space;
    // Floor division, so that a wider element's extra pixel goes to the right
    // edge just as a narrower one's leftover pixel does.
    const int difference = width - element.natural.width();
    const int x = difference >= 0 ? difference / 2 : -((-difference + 1) / 2);
    placed.emplace_back(x, y, element.natural.width(), element.natural.height());
    y += element.natural.height() + element.space;
  }
  return placed;
}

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
  for (const Entry& entry : entries_) elements.push_back({entry.item->sizeHint(), entry.space});
  const std::vector<QRect> placed = place_stacked(rect.width(), rect.top(), elements);
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    QRect target = placed[static_cast<std::size_t>(i)].translated(rect.left(), 0);
    // Set on the widget itself: a layout item would squeeze it to the rectangle.
    if (QWidget* widget = entries_[i].item->widget())
      widget->setGeometry(target);
    else
      entries_[i].item->setGeometry(target);
  }
}

}  // namespace updater

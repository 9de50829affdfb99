#include "ui/qt/layouts.hpp"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>
#include <utility>
#include <vector>

namespace updater {

RuleLayout::RuleLayout(QWidget* parent, Rule rule) : QLayout(parent), rule_(std::move(rule)) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
  // The window's size is fixed by the window itself; the layout never asks
  // it to grow.
  setSizeConstraint(QLayout::SetNoConstraint);
}

RuleLayout::~RuleLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void RuleLayout::add(QWidget* widget, int space) {
  addChildWidget(widget);
  entries_.append({new QWidgetItem(widget), space});
  invalidate();
}

void RuleLayout::addItem(QLayoutItem* item) { entries_.append({item, 0}); }

QLayoutItem* RuleLayout::itemAt(int index) const {
  return index >= 0 && index < entries_.size() ? entries_[index].item : nullptr;
}

QLayoutItem* RuleLayout::takeAt(int index) {
  if (index < 0 || index >= entries_.size()) return nullptr;
  return entries_.takeAt(index).item;
}

int RuleLayout::count() const { return static_cast<int>(entries_.size()); }

std::vector<StackPlace> RuleLayout::place(int width, StackSize& wanted) const {
  std::vector<StackSlot> elements;
  elements.reserve(static_cast<std::size_t>(entries_.size()));
  for (const Entry& entry : entries_) {
    const QSize natural = entry.item->sizeHint();
    elements.push_back({{natural.width(), natural.height()}, entry.space});
  }
  return rule_(elements, width, wanted);
}

QSize RuleLayout::sizeHint() const {
  StackSize wanted;
  place(0, wanted);
  return {wanted.width, wanted.height};
}

QSize RuleLayout::minimumSize() const { return {0, 0}; }

void RuleLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  StackSize wanted;
  const std::vector<StackPlace> placed = place(rect.width(), wanted);
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    const StackPlace& place = placed[static_cast<std::size_t>(i)];
    const QRect target(rect.left() + place.x, rect.top() + place.y, place.width, place.height);
    // Set on the widget itself: a layout item would squeeze it to the rectangle.
    if (QWidget* widget = entries_[i].item->widget())
      widget->setGeometry(target);
    else
      entries_[i].item->setGeometry(target);
  }
}

RuleLayout* make_stack(QWidget* window) {
  return new RuleLayout(window, [](const std::vector<StackSlot>& elements, int width, StackSize& wanted) {
    wanted = {};
    for (const StackSlot& element : elements) {
      wanted.width = std::max(wanted.width, element.natural.width);
      wanted.height += element.natural.height + 2 * element.space;
    }
    return place_stacked(width, 0, elements);
  });
}

namespace {

// A row of two widgets, placed by `place` from their natural sizes.
using RowRule = std::vector<StackPlace> (*)(StackSize left, StackSize right, StackSize& wanted);

RuleLayout* make_row(QWidget* frame, QWidget* left, QWidget* right, RowRule place) {
  auto* row = new RuleLayout(frame, [place](const std::vector<StackSlot>& parts, int, StackSize& wanted) {
    return place(parts.at(0).natural, parts.at(1).natural, wanted);
  });
  row->add(left);
  row->add(right);
  return row;
}

}  // namespace

RuleLayout* make_client_row(QWidget* frame, QWidget* label, QWidget* selector) {
  return make_row(frame, label, selector, [](StackSize left, StackSize right, StackSize& wanted) {
    const ClientRow row = place_client_row(left, right);
    wanted = row.size;
    return std::vector<StackPlace>{row.label, row.selector};
  });
}

RuleLayout* make_button_row(QWidget* frame, QWidget* update, QWidget* play) {
  return make_row(frame, update, play, [](StackSize left, StackSize right, StackSize& wanted) {
    const ButtonRow row = place_button_row(left, right);
    wanted = row.size;
    return std::vector<StackPlace>{row.update, row.play};
  });
}

}  // namespace updater

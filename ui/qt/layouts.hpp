// The window's layout for Qt widgets: a QLayout that places its widgets
// with a toolkit-free rule of ui/stack_layout.hpp, for the stack from top to
// bottom (place_stacked) and for each of the two rows.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <functional>
#include <vector>

#include "ui/stack_layout.hpp"

namespace updater {

class RuleLayout final : public QLayout {
 public:
  // From the elements' natural sizes and spaces and the width of the room,
  // each element's place in the room; `wanted` is the size that the whole
  // needs.
  using Rule = std::function<std::vector<StackPlace>(const std::vector<StackSlot>& elements, int width,
                                                     StackSize& wanted)>;

  RuleLayout(QWidget* parent, Rule rule);
  ~RuleLayout() override;

  // Adds `widget` after the elements added so far, with `space` pixels on
  // both sides of it, as the rule reads them.
  void add(QWidget* widget, int space = 0);

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  std::vector<StackPlace> place(int width, StackSize& wanted) const;

  struct Entry {
    QLayoutItem* item;
    int space;
  };
  Rule rule_;
  QList<Entry> entries_;
};

// The elements from top to bottom, each with its space above and below.
RuleLayout* make_stack(QWidget* window);
// The window's two rows: the label and the selector; the two buttons.
RuleLayout* make_client_row(QWidget* frame, QWidget* label, QWidget* selector);
RuleLayout* make_button_row(QWidget* frame, QWidget* update, QWidget* play);

}  // namespace updater

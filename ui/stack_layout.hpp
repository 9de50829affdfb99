// The window's layout: elements stacked from top to bottom, each centred at
// its natural size with a space above it and the same space below it.
//
// Nothing is stretched and nothing is shrunk: an element wider than the
// window keeps its size and is placed so that the window's edges cut it on
// both sides, which shows its middle; content below the lower edge is cut
// off by it; height left over stays empty at the bottom.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <vector>

namespace updater {

struct StackSlot {
  QSize natural;
  int space = 0;  // above and below
};

// Where each element goes in a window `width` pixels wide whose content
// starts at `top`.
std::vector<QRect> place_stacked(int width, int top, const std::vector<StackSlot>& elements);

class StackLayout final : public QLayout {
 public:
  explicit StackLayout(QWidget* parent);
  ~StackLayout() override;

  // Adds `widget` below the elements added so far.
  void add(QWidget* widget, int space);

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    int space;
  };
  QList<Entry> entries_;
};

}  // namespace updater

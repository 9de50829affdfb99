// The window's layout for Qt widgets: a QLayout that places its widgets
// with place_stacked (ui/stack_layout.hpp).
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

namespace updater {

class StackLayout final : public QLayout {
 public:
  explicit StackLayout(QWidget* parent);
  ~StackLayout() override;

  // Adds `widget` below the elements added so far, with `space` pixels above
  // and below it.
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

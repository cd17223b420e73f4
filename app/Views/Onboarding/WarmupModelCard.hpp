#pragma once
// A selectable card of one model on the warm-up's model choice: dot, name (with the badge
// for the recommended one), subtitle and size; the whole rounded rectangle takes the click.
// Thread safety: main thread only.

#include "app/Models/AsrModelInfo.hpp"

#include <QWidget>

#include <functional>

namespace dictello {

class WarmupModelCard final : public QWidget {
 public:
  // onClick runs on every left click on the card.
  WarmupModelCard(AsrModelInfo model, bool selected, std::function<void()> onClick,
                  QWidget* parent);

  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  AsrModelInfo model() const { return model_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  AsrModelInfo model_;
  bool selected_;
  std::function<void()> onClick_;
};

}  // namespace dictello

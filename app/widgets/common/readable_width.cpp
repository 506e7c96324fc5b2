#include "app/widgets/common/readable_width.h"

ReadableWidth::ReadableWidth(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    child->setParent(this);
    setAccessibleName(child->accessibleName());
}

QSize ReadableWidth::sizeHint() const {
    const QSize s = child_->sizeHint();
    return {std::min(s.width(), kMaxWidth), s.height()};
}

QSize ReadableWidth::minimumSizeHint() const {
    return child_->minimumSizeHint().boundedTo(QSize(kMaxWidth, 1 << 20));
}

void ReadableWidth::resizeEvent(QResizeEvent*) {
    const int w = std::min(width(), kMaxWidth);
    child_->setGeometry((width() - w) / 2, 0, w, height());
}

#include "app/widgets/common/unread_badge.h"

#include <QFontMetrics>
#include <QPainter>

#include "app/theme.h"
#include "app/velkaro_colors.h"

namespace {
QFont badgeFont() {
    return VelkaroTheme::textFont(12, QFont::Bold);
}
}  // namespace

UnreadBadge::UnreadBadge(int count, bool muted, QWidget* parent)
    : QWidget(parent), count_(count), muted_(muted) {
    setCount(count, muted);
}

QString UnreadBadge::text(int count) {
    return count < 1000 ? QString::number(count) : QStringLiteral("999+");
}

void UnreadBadge::setCount(int count, bool muted) {
    count_ = count;
    muted_ = muted;
    setAccessibleName(text(count) + QStringLiteral(" sin leer"));
    updateGeometry();
    update();
}

QSize UnreadBadge::sizeHint() const {
    const int w = QFontMetrics(badgeFont()).horizontalAdvance(text(count_)) + 12;
    return {std::max(20, w), 20};
}

void UnreadBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(muted_ ? QColor::fromRgba(0xFF686C74) : VelkaroColors::redStrong());
    const QRectF r(QPointF(0, 0), QSizeF(sizeHint()).boundedTo(size()));
    const QRectF pill(r.translated((width() - r.width()) / 2, (height() - r.height()) / 2));
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.setPen(Qt::white);
    p.setFont(badgeFont());
    p.drawText(pill, Qt::AlignCenter, text(count_));
}

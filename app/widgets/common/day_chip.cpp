#include "app/widgets/common/day_chip.h"

#include <QFontMetrics>
#include <QPainter>

#include "app/theme.h"
#include "app/velkaro_colors.h"
#include "app/widgets/kit/soft_shadow.h"

namespace {
QFont chipFont() {
    return VelkaroTheme::textFont(12, QFont::Bold);
}
}  // namespace

DayChip::DayChip(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize DayChip::sizeHint() const {
    return {QFontMetrics(chipFont()).horizontalAdvance(label_) + 28 + 16, 26 + 16};
}

QRectF DayChip::chipRect() const {
    const qreal w = std::min<qreal>(width() - 16, QFontMetrics(chipFont()).horizontalAdvance(label_) + 28);
    return {(width() - w) / 2, (height() - 26) / 2.0, w, 26};
}

void DayChip::paintEvent(QPaintEvent*) {
    const bool dark = VelkaroTheme::isDark(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = chipRect();
    if (auto shadow = VelkaroTheme::softShadow(dark, 0.08, 6)) drawSoftShadow(p, r, 13, *shadow);
    p.setPen(Qt::NoPen);
    p.setBrush(dark ? VelkaroColors::dark2() : QColor(255, 255, 255, 242));
    p.drawRoundedRect(r, 13, 13);
    p.setPen(VelkaroTheme::muted(dark));
    p.setFont(chipFont());
    p.drawText(r, Qt::AlignCenter,
               QFontMetrics(chipFont()).elidedText(label_, Qt::ElideRight, int(r.width()) - 16));
}

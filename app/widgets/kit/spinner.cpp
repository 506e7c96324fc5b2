/*
 * Draws a turning arc for work of unknown length: a looping animation moves phase_ from 0 to 1
 * every 1.4 seconds, and its value changes repaint the arc. The animation runs between the show
 * and hide events, so a hidden ring costs no repaints.
 */
#include "app/widgets/kit/spinner.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

#include "app/theme.h"

Spinner::Spinner(int size, QWidget* parent)
    : QWidget(parent), size_(size), animation_(new QVariantAnimation(this)) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("Cargando"));
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(1400);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toReal();
        update();
    });
}

void Spinner::setColor(const QColor& color) {
    color_ = color;
    update();
}

void Spinner::showEvent(QShowEvent*) {
    animation_->start();
}
void Spinner::hideEvent(QHideEvent*) {
    animation_->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max(2.0, size_ / 10.0);
    const QRectF r = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    const QColor c =
        color_.isValid() ? color_ : VelkaroTheme::components(VelkaroTheme::isDark(this)).progress;
    p.setPen(QPen(c, stroke, Qt::SolidLine, Qt::RoundCap));
    // The arc grows and shrinks while the whole ring turns.
    const qreal sweep = 30 + 240 * (0.5 - 0.5 * std::cos(phase_ * 2 * M_PI));
    // Qt counts positive angles anticlockwise, so this is two clockwise turns per loop. At phase
    // 0.5 the sweep is 270 degrees; at phase 1 sweep and angle match phase 0, so the loop restarts
    // without a jump.
    const qreal start = -phase_ * 720;
    p.drawArc(r, qRound(start * 16), qRound(-sweep * 16));
}

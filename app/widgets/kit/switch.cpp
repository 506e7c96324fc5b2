/*
 * Paints a checkable button as a sliding switch. The painting depends on position_, not on the
 * checked state: a user's click animates it towards the new state, while setChecked() from code
 * makes it jump there.
 */
#include "app/widgets/kit/switch.h"

#include <QPainter>
#include <QVariantAnimation>

#include "app/theme.h"

Switch::Switch(const QString& accessibleName, QWidget* parent)
    : QAbstractButton(parent), animation_(new QVariantAnimation(this)) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
    animation_->setDuration(140);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        position_ = v.toReal();
        update();
    });
}

void Switch::checkStateSet() {
    // A slide still running would overwrite the position set here on its next step.
    animation_->stop();
    position_ = isChecked() ? 1 : 0;
    update();
}

void Switch::nextCheckState() {
    QAbstractButton::nextCheckState();
    animateTo(isChecked());
}

void Switch::animateTo(bool on) {
    animation_->stop();
    // Starting from the current position lets a second click halfway turn the thumb back without a
    // jump.
    animation_->setStartValue(position_);
    animation_->setEndValue(on ? 1.0 : 0.0);
    animation_->start();
}

void Switch::paintEvent(QPaintEvent*) {
    const bool dark = VelkaroTheme::isDark(this);
    const auto c = VelkaroTheme::components(dark);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.45);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal r = track.height() / 2;
    const QColor offTrack = c.field;
    QColor trackColor = position_ >= 0.5 ? c.switchTrack : offTrack;
    p.setPen(position_ >= 0.5 ? Qt::NoPen : QPen(c.scrollThumb.darker(dark ? 60 : 115), 2));
    p.setBrush(trackColor);
    p.drawRoundedRect(track.adjusted(1, 1, -1, -1), r - 1, r - 1);
    // At 52 by 32 the track is 50 by 30 and r is 15, so the thumb radius grows from 7.7 to 11
    // while its centre moves from x 16 to 36. Colours change at the halfway point.
    const qreal thumbR = (r - 4) * (0.7 + 0.3 * position_);
    const qreal x = track.left() + r + (track.width() - 2 * r) * position_;
    p.setPen(Qt::NoPen);
    p.setBrush(position_ >= 0.5 ? c.switchThumb : c.muted);
    p.drawEllipse(QPointF(x, track.center().y()), thumbR, thumbR);
    if (hasFocus()) {
        p.setPen(QPen(c.switchTrack, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r + 1, r + 1);
    }
}

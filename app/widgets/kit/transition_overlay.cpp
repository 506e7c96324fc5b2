/*
 * Plays a page's entrance or exit by painting a picture of it. After construction start() shows
 * the overlay and runs a linear animation, whose values progress() bends into value_; paintEvent
 * turns that one number into opacity and either offset or scale. Both the end of the animation and
 * an early caller go through finish().
 */
#include "app/widgets/kit/transition_overlay.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

#include "app/theme.h"

namespace {

QEasingCurve cubic(QPointF c1, QPointF c2) {
    // The curve starts at (0, 0) by itself, so the two control points and the end point complete
    // it.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}

}  // namespace

qreal TransitionOverlay::progress(qreal t, bool entering) {
    // Entering runs ease-out cubic forward; leaving runs the same path back with ease-in cubic.
    static const QEasingCurve easeOut = cubic(QPointF(0.215, 0.61), QPointF(0.355, 1.0));
    static const QEasingCurve easeIn = cubic(QPointF(0.55, 0.055), QPointF(0.675, 0.19));
    return entering ? easeOut.valueForProgress(t) : 1.0 - easeIn.valueForProgress(t);
}

TransitionOverlay::TransitionOverlay(QWidget* parent, QPixmap snapshot, Kind kind, bool entering)
    : QWidget(parent),
      snapshot_(std::move(snapshot)),
      kind_(kind),
      entering_(entering),
      value_(entering ? 0.0 : 1.0),
      animation_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);  // no clicks reach a route mid-transition
    // The parent must not be null, and its size is taken once, here.
    setGeometry(parent->rect());
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(entering ? VelkaroTheme::kEnterMs : VelkaroTheme::kLeaveMs);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        value_ = progress(v.toReal(), entering_);
        update();
    });
    connect(animation_, &QVariantAnimation::finished, this, &TransitionOverlay::finish);
}

void TransitionOverlay::start() {
    show();
    raise();
    animation_->start();
}

void TransitionOverlay::finish() {
    if (done_) return;
    // Set before stop() so that a second call, also one coming from the animation, returns at once
    // and finished() is emitted once.
    done_ = true;
    animation_->stop();
    hide();
    emit finished();
}

void TransitionOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setOpacity(std::clamp(value_, 0.0, 1.0));
    // The size in logical pixels, so that a high-density snapshot is moved and scaled by its size
    // on screen.
    const QSizeF logical = snapshot_.deviceIndependentSize();
    if (kind_ == Kind::Slide) {
        const qreal dx = (1.0 - value_) * VelkaroTheme::kSlide * logical.width();
        p.drawPixmap(QPointF(dx, 0), snapshot_);
    } else {
        const qreal scale = 0.92 + 0.08 * value_;
        // Moving the origin to the middle and back makes the picture grow from its centre, from 92
        // to 100 percent.
        p.translate(logical.width() / 2, logical.height() / 2);
        p.scale(scale, scale);
        p.translate(-logical.width() / 2, -logical.height() / 2);
        p.drawPixmap(QPointF(0, 0), snapshot_);
    }
}

/*
 * Keeps one child at full size and, on each signal of the shared buzz() notifier, runs an
 * animation whose falling value bounds random offsets. The child must not be null.
 */
#include "app/widgets/common/buzz_shake.h"

#include <QRandomGenerator>
#include <QVariantAnimation>

Notifier& BuzzShake::buzz() {
    static Notifier notifier;
    return notifier;
}

BuzzShake::BuzzShake(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    setObjectName(QStringLiteral("buzzShake"));
    child_->setParent(this);
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(double(kMaxOffset));
    animation_->setEndValue(0.0);
    animation_->setDuration(kDurationMs);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double reach = v.toDouble();
        auto* random = QRandomGenerator::global();
        // Maps a draw from 0 to 1 onto -1 to 1: with a reach of 4.5, a draw of 0.9 gives 3.6,
        // rounded to 4.
        place(QPoint(qRound((random->generateDouble() * 2 - 1) * reach),
                     qRound((random->generateDouble() * 2 - 1) * reach)));
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] { place({}); });
    connect(&buzz(), &Notifier::changed, this, &BuzzShake::shake);
}

bool BuzzShake::shaking() const {
    return animation_->state() == QAbstractAnimation::Running;
}

void BuzzShake::shake() {
    // start() does nothing on a running animation, so stopping first lets a new buzz begin at full
    // strength.
    animation_->stop();
    animation_->start();
}

void BuzzShake::place(QPoint offset) {
    child_->setGeometry(QRect(offset, size()));
}

void BuzzShake::resizeEvent(QResizeEvent*) {
    place(shaking() ? child_->pos() : QPoint());
}

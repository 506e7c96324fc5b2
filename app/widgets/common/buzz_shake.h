#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include "platform/async/notifier.h"

class QVariantAnimation;

// Shakes its child for a moment after every buzz: each frame moves it by a random offset whose
// largest size falls from 9 to 0 pixels.
class BuzzShake : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 900;
    static constexpr int kMaxOffset = 9;

    explicit BuzzShake(QWidget* child, QWidget* parent = nullptr);

    // Notified on every buzz received or sent.
    static Notifier& buzz();

    QWidget* child() const { return child_; }
    bool shaking() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void shake();
    void place(QPoint offset);

    QWidget* child_;
    QVariantAnimation* animation_;
};

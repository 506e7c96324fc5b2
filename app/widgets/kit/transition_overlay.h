#pragma once

#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

// Paints a snapshot of a route while it enters or leaves: widgets cannot be faded, slid or scaled
// as a whole, a picture of them can.
class TransitionOverlay : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Slide, Zoom };

    TransitionOverlay(QWidget* parent, QPixmap snapshot, Kind kind, bool entering);

    void start();
    // Jumps to the end (a new push or pop arrived).
    void finish();

    // The curved progress: 0 = out of view, 1 = in place.
    static qreal progress(qreal t, bool entering);

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap snapshot_;
    Kind kind_;
    bool entering_;
    qreal value_;
    QVariantAnimation* animation_;
    bool done_ = false;
};

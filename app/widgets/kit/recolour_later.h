#pragma once

#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <functional>

// Redraws a view's own colours once after a palette change, on a later turn of the loop: the theme
// is still being handed down to the children the redraw replaces. Several changes in one turn
// make one redraw; none runs after the owner is gone.
class RecolourLater {
public:
    RecolourLater(QObject* owner, std::function<void()> redraw) : owner_(owner), redraw_(std::move(redraw)) {}

    // From the owner's changeEvent.
    void onChange(const QEvent* event) {
        if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange)
            return;
        if (queued_) return;
        queued_ = true;
        QMetaObject::invokeMethod(
            owner_,
            [this] {
                queued_ = false;
                redraw_();
            },
            Qt::QueuedConnection);
    }

private:
    QObject* owner_;
    std::function<void()> redraw_;
    bool queued_ = false;
};

/*
 * Swaps a host's child for a cover and back, and reports when the host's window goes out of sight.
 * coverWith() and uncover() change the cover, the child's visibility and the remembered focus
 * together, while the event filter keeps both widgets at the host's size.
 */
#include "app/widgets/kit/covering.h"

#include <QApplication>
#include <QEvent>

Covering::Covering(QWidget* host, QWidget* child) : QObject(host), host_(host), child_(child) {
    child_->setParent(host_);
    host_->installEventFilter(this);
    showChild();
}

Covering::~Covering() {
    if (window_) window_->removeEventFilter(this);
}

void Covering::coverWith(QWidget* cover) {
    // Uncovering first hands the focus back to the child, where the next lines can record it again
    // for the new cover.
    if (cover_) uncover();
    QWidget* focus = QApplication::focusWidget();
    // Recorded before the child is hidden, because hiding a widget takes the focus away from it.
    focusBefore_ = focus && child_->isAncestorOf(focus) ? focus : nullptr;
    cover_ = cover;
    cover->setParent(host_);
    cover->setGeometry(host_->rect());
    child_->hide();
    cover->show();
    cover->raise();
    cover->setFocus(Qt::OtherFocusReason);
}

void Covering::uncover() {
    if (cover_) {
        cover_->hide();
        cover_->deleteLater();
        // Must be cleared before showChild(), which does nothing while a cover is set.
        cover_ = nullptr;
    }
    showChild();
    if (focusBefore_) focusBefore_->setFocus(Qt::OtherFocusReason);
    focusBefore_ = nullptr;
}

void Covering::showChild() {
    if (cover_ || !child_->isHidden()) return;
    child_->setGeometry(host_->rect());
    child_->show();
}

void Covering::watchWindow() {
    QWidget* top = host_->window();
    if (top == window_) return;
    if (window_) window_->removeEventFilter(this);
    window_ = top;
    if (top != host_) top->installEventFilter(this);
}

bool Covering::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == host_) {
        if (type == QEvent::Resize) {
            child_->setGeometry(host_->rect());
            if (cover_) cover_->setGeometry(host_->rect());
        }
        // The host may be built before it has a window; the one to watch is known once it shows.
        if (type == QEvent::Show || type == QEvent::ParentChange) watchWindow();
    }
    // Not an else branch: a host that is itself the window has to pass through both blocks.
    if (watched == window_) {
        // Hidden or minimised, not a mere loss of focus.
        const bool minimised = type == QEvent::WindowStateChange && window_->isMinimized();
        const bool restored = type == QEvent::WindowStateChange && !window_->isMinimized();
        // The flag makes the two signals alternate: minimising and then hiding the window emits
        // windowHidden() once.
        if ((type == QEvent::Hide || minimised) && !windowHidden_) {
            windowHidden_ = true;
            emit windowHidden();
        } else if ((type == QEvent::Show || restored) && windowHidden_) {
            windowHidden_ = false;
            emit windowShown();
        }
    }
    return QObject::eventFilter(watched, event);
}

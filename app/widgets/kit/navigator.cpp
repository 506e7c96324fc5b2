/*
 * Keeps child pages in a stack and works out which are visible, how they lie over each other and
 * which has focus. push() and remove() change routes_, then layoutRoutes() brings the widgets into
 * line with it. An animated change draws a snapshot in an overlay, and overlay_ and revealAfter_
 * describe that one transition until its finished handler clears them. A route destroyed directly
 * goes through forget(), so the stack drops it too.
 */
#include "app/widgets/kit/navigator.h"

#include <QApplication>
#include <QLayout>
#include <QResizeEvent>

#include "app/widgets/kit/transition_overlay.h"

Route::Route(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground, false);
}

Route::~Route() {
    // Leave the stack while still a whole Route: the base destructor moves focus, and the
    // navigator's focus handler must not find a half-destroyed route on top.
    if (auto* nav = navigator()) nav->forget(this);
    result_.complete(QVariant());
}

Navigator* Route::navigator() const {
    return qobject_cast<Navigator*>(parentWidget());
}

// After remove() the route keeps its parent until it is deleted, so a second close() still reaches
// the navigator, which no longer lists it and does nothing.
void Route::close(const QVariant& result) {
    if (auto* nav = navigator())
        nav->remove(this, result);
    else
        result_.complete(result);
}

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
    // Dialogs and sheets are modal: keyboard focus that wanders to a route below comes back.
    connect(qApp, &QApplication::focusChanged, this, life_.guard([this](QWidget*, QWidget* now) {
        Route* topRoute = top();
        // Routes below an opaque top are hidden and need no guarding. Focus in a widget outside
        // the routes is left alone by the loop.
        if (!now || !topRoute || topRoute->opaque() || topRoute->isAncestorOf(now)) return;
        for (const auto& r : routes_)
            if (r && r != topRoute && r->isAncestorOf(now)) {
                topRoute->setFocus(Qt::OtherFocusReason);
                if (QWidget* first = topRoute->nextInFocusChain(); first && topRoute->isAncestorOf(first))
                    first->setFocus(Qt::TabFocusReason);
                return;
            }
    }));
}

Navigator::~Navigator() {
    // The routes go first, while the navigator is whole; their destructors complete the results.
    life_.end();
    // With life_ ended and routes_ emptied first, the forget() call in each route's destructor
    // returns at once and lays nothing out.
    const auto routes = std::exchange(routes_, {});
    for (const auto& r : routes) delete r.data();
}

Navigator* Navigator::of(const QWidget* context) {
    for (const QWidget* w = context; w; w = w->parentWidget())
        if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) return nav;
    if (!context) return nullptr;
    return context->window()->findChild<Navigator*>();
}

QCoro::Task<QVariant> Navigator::push(Route* route) {
    finishTransition();
    // Read before the route is added: the first route has nothing below it to move over, so it
    // appears at once.
    const bool animate = !routes_.empty() && route->transition() != Route::Transition::None;
    route->setParent(this);
    route->setGeometry(rect());
    routes_.emplace_back(route);
    // Copied into the coroutine's frame, so the wait at the end does not reach through a route
    // that may be deleted by then.
    auto done = route->result();
    if (animate) {
        route->ensurePolished();
        if (route->layout()) route->layout()->activate();
        const QPixmap snapshot = route->grab();
        route->hide();
        // revealAfter_ does not name this route yet, so this pass shows it, hence the second
        // hide(). startTransition() sets revealAfter_ and lays out again, which brings back the
        // page below.
        layoutRoutes();
        route->hide();  // shown when the snapshot has arrived
        startTransition(snapshot, route->transition(), true, route);
    } else {
        layoutRoutes();
        route->setFocus(Qt::OtherFocusReason);
        route->entered();
    }
    emit routesChanged();
    co_return co_await done.future();
}

bool Navigator::maybePop(const QVariant& result) {
    if (routes_.size() <= 1 || !routes_.back() || !routes_.back()->canPop()) return false;
    pop(result);
    return true;
}

void Navigator::pop(const QVariant& result) {
    if (routes_.empty()) return;
    remove(routes_.back(), result);
}

void Navigator::remove(Route* route, const QVariant& result) {
    if (!route) return;
    auto it = std::find(routes_.begin(), routes_.end(), route);
    if (it == routes_.end()) return;
    finishTransition();
    const bool wasTop = route == routes_.back();
    const bool animate =
        wasTop && route->isVisible() && routes_.size() > 1 && route->transition() != Route::Transition::None;
    QPixmap snapshot;
    if (animate) snapshot = route->grab();
    routes_.erase(it);
    route->result().complete(result);
    route->hide();
    // Deferred because close() may come from one of the route's own handlers, as with a press on
    // an OverlayRoute's barrier; transition() is also read below.
    route->deleteLater();
    layoutRoutes();
    if (animate) startTransition(snapshot, route->transition(), false, nullptr);
    if (wasTop && top()) top()->setFocus(Qt::OtherFocusReason);
    emit routesChanged();
}

void Navigator::keepOnTop(QWidget* widget) {
    onTop_.emplace_back(widget);
    widget->raise();
}

void Navigator::forget(Route* route) {
    if (life_.ended()) return;
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [route](const QPointer<Route>& r) { return r.isNull() || r.data() == route; });
    if (it == routes_.end()) return;
    routes_.erase(it);
    layoutRoutes();
    emit routesChanged();
}

void Navigator::layoutRoutes() {
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [](const auto& r) { return r.isNull(); }),
                  routes_.end());
    // A page still arriving stays hidden (its snapshot is drawn) and the one below stays visible.
    size_t firstShown = 0;
    // Searches down from the top for the first opaque route that is not still arriving. With pages
    // A and B under a dialog, it stops at B (index 1), so A is hidden; while B is arriving it is
    // skipped and A stays visible.
    for (size_t i = routes_.size(); i-- > 0;)
        if (routes_[i]->opaque() && routes_[i] != revealAfter_) {
            firstShown = i;
            break;
        }
    for (size_t i = 0; i < routes_.size(); ++i) {
        Route* r = routes_[i];
        r->setGeometry(rect());
        const bool shown = i >= firstShown && r != revealAfter_;
        r->setVisible(shown);
        if (shown) r->raise();
    }
    for (const auto& w : onTop_)
        if (w) w->raise();
    if (overlay_) overlay_->raise();
}

void Navigator::startTransition(const QPixmap& snapshot, Route::Transition kind, bool entering,
                                Route* reveal) {
    revealAfter_ = reveal;
    layoutRoutes();
    auto* overlay = new TransitionOverlay(
        this, snapshot,
        kind == Route::Transition::Zoom ? TransitionOverlay::Kind::Zoom : TransitionOverlay::Kind::Slide,
        entering);
    overlay_ = overlay;
    connect(overlay, &TransitionOverlay::finished, this, [this, overlay] {
        overlay->deleteLater();
        if (overlay_ == overlay) overlay_ = nullptr;
        // Cleared before layoutRoutes(), which would otherwise keep the arrived route hidden.
        // Focus and entered() follow the layout because a hidden widget cannot take focus.
        QPointer<Route> arrived = revealAfter_;
        revealAfter_ = nullptr;
        layoutRoutes();
        if (arrived) {
            arrived->setFocus(Qt::OtherFocusReason);
            arrived->entered();
        }
    });
    overlay->start();
}

void Navigator::finishTransition() {
    if (overlay_) overlay_->finish();
}

void Navigator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (const auto& r : routes_)
        if (r) r->setGeometry(rect());
    if (overlay_) overlay_->setGeometry(rect());
}

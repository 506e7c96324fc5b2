#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <vector>

#include "platform/async/completer.h"
#include "platform/async/lifetime.h"

class Navigator;
class TransitionOverlay;

// One page or overlay on the navigator's stack. Destroying a route completes its result, so an
// awaiting coroutine always resumes (with an empty value).
class Route : public QWidget {
    Q_OBJECT
public:
    enum class Transition { Slide, Zoom, None };

    explicit Route(QWidget* parent = nullptr);
    ~Route() override;

    // A route may refuse to be popped by Escape or the back action.
    virtual bool canPop() const { return true; }
    // Opaque pages hide what lies below; see-through routes (dialogs, sheets) are drawn over it.
    virtual bool opaque() const { return true; }
    // How the navigator animates the route in and out; see-through routes animate themselves.
    virtual Transition transition() const { return opaque() ? Transition::Slide : Transition::None; }

    Completer<QVariant>& result() { return result_; }
    Navigator* navigator() const;
    // Takes this route off its navigator with a result, wherever it is on the stack.
    void close(const QVariant& result = {});

protected:
    friend class Navigator;
    // Called once the route is on the stack and shown.
    virtual void entered() {}

private:
    Completer<QVariant> result_;
};

// A stack of routes kept as child widgets; push() completes with the value the route is popped
// with. Opaque pages slide and fade in; routes below the topmost opaque one are hidden.
class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The nearest navigator that holds `context`, else the one in its window.
    static Navigator* of(const QWidget* context);

    QCoro::Task<QVariant> push(Route* route);
    // Pops the top route when it allows it; never the first route.
    bool maybePop(const QVariant& result = {});
    void pop(const QVariant& result = {});
    void remove(Route* route, const QVariant& result = {});
    int depth() const { return static_cast<int>(routes_.size()); }
    Route* top() const { return routes_.empty() ? nullptr : routes_.back().data(); }
    bool animating() const { return !overlay_.isNull(); }

    // Widgets that stay above every route (the snack-bar host).
    void keepOnTop(QWidget* widget);

signals:
    void routesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class Route;
    void forget(Route* route);
    void layoutRoutes();
    void finishTransition();
    void startTransition(const QPixmap& snapshot, Route::Transition kind, bool entering, Route* reveal);

    std::vector<QPointer<Route>> routes_;
    std::vector<QPointer<QWidget>> onTop_;
    QPointer<TransitionOverlay> overlay_;
    QPointer<Route> revealAfter_;
    Lifetime life_;
};

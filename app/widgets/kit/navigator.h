#pragma once

#include "platform/async/completer.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <QCoroTask>

#include <vector>

class QStackedLayout;

// One page or overlay on the navigator's stack.
class Route : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    ~Route() override;

    // A route may refuse to be popped by Escape or the back action.
    virtual bool canPop() const { return true; }

    Completer<QVariant>& result() { return result_; }

private:
    Completer<QVariant> result_;
};

// A stack of routes; push() completes with the value the route is popped with.
class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);

    QCoro::Task<QVariant> push(Route* route);
    // Pops the top route when it allows it; never the first route.
    bool maybePop(const QVariant& result = {});
    void pop(const QVariant& result = {});
    int depth() const { return static_cast<int>(routes_.size()); }
    Route* top() const { return routes_.empty() ? nullptr : routes_.back().data(); }

signals:
    void routesChanged();

private:
    QStackedLayout* stack_;
    std::vector<QPointer<Route>> routes_;
};

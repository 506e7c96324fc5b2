#include "app/widgets/kit/navigator.h"

#include <QStackedLayout>

Route::~Route() { result_.complete(QVariant()); }

Navigator::Navigator(QWidget* parent) : QWidget(parent), stack_(new QStackedLayout(this)) {
    stack_->setContentsMargins(0, 0, 0, 0);
}

QCoro::Task<QVariant> Navigator::push(Route* route) {
    route->setParent(this);
    stack_->addWidget(route);
    stack_->setCurrentWidget(route);
    routes_.emplace_back(route);
    auto done = route->result();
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
    QPointer<Route> route = routes_.back();
    routes_.pop_back();
    if (route) {
        route->result().complete(result);
        stack_->removeWidget(route);
        route->deleteLater();
    }
    if (!routes_.empty() && routes_.back()) stack_->setCurrentWidget(routes_.back());
    emit routesChanged();
}

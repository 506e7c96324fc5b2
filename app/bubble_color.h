#pragma once

#include <QCoroTask>

#include "platform/async/observable.h"

// Index into bubbleOptions() for the own bubbles, stored under "bubble_color_v2"; 0 = the palette's.
class BubbleColor : public Observable<int> {
public:
    static BubbleColor& instance();

    // Takes over the old "bubble_color" once, shifted by one since index 0 became "the palette's".
    QCoro::Task<> load();
    QCoro::Task<> set(int index);

private:
    BubbleColor() : Observable<int>(0) {}
};

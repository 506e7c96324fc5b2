#pragma once

#include <QColor>
#include <QList>
#include <QString>

// A colour the user can give the own message bubbles.
struct BubbleOption {
    QString name;
    QRgb light;
    QRgb dark;
};

// Indexed by BubbleColor's value; entry 0 stands for the palette's own colours.
const QList<BubbleOption>& bubbleOptions();

#pragma once

#include <QScrollArea>
#include <functional>

// The placeholder of an empty list: an icon in a tinted circle (or a given logo view), a title,
// a message and, only when both a label and a callback are given, a filled button.
class EmptyState : public QScrollArea {
    Q_OBJECT
public:
    struct Options {
        QString iconName = QStringLiteral("inbox");
        QWidget* logo = nullptr;
        QString title;
        QString message;
        QString actionLabel;
        QString actionIcon = QStringLiteral("add");
        std::function<void()> onAction;
    };

    explicit EmptyState(Options options, QWidget* parent = nullptr);
};

#pragma once

#include <QFrame>

// A one-pixel line in the theme's line colour.
class Divider : public QFrame {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);
};

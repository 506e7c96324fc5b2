#pragma once

#include <QPushButton>

// A selectable rounded chip (no check mark); dark fill with light text when selected.
class Chip : public QPushButton {
    Q_OBJECT
public:
    explicit Chip(const QString& text, QWidget* parent = nullptr);
};

#pragma once

#include <QWidget>

// Shown instead of the program when the build lacks the backend address or key.
class MissingConfigApp : public QWidget {
    Q_OBJECT
public:
    explicit MissingConfigApp(QWidget* parent = nullptr);

    static QString buildCommand();
};

#pragma once

#include <QWidget>

// The program's main window; the app library fills it. Both sides find it by this class name and title.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr char kWindowClass[] = "VelkaroMainWindow";
    static constexpr char kTitle[] = "Velkaro";

    explicit MainWindow(QWidget* parent = nullptr);

    // Restores a minimised window and brings it to the front.
    void bringToFront();
};

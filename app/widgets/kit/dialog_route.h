#pragma once

#include "app/widgets/kit/overlay_route.h"

class Button;
class QHBoxLayout;
class QLabel;

// A modal dialog inside the window: title, optional message, optional content and a row of
// text buttons on the right, each closing the dialog with its own result.
class DialogRoute : public OverlayRoute {
    Q_OBJECT
public:
    explicit DialogRoute(const QString& title, QWidget* parent = nullptr);

    void setMessage(const QString& message);
    void setContent(QWidget* content);
    Button* addAction(const QString& label, const QVariant& result, bool danger = false);
    // A button in the action row that does not close the dialog by itself.
    Button* addButton(const QString& label, bool danger = false);

    QLabel* titleLabel() const { return title_; }

private:
    QLabel* title_;
    QLabel* message_;
    QWidget* content_ = nullptr;
    QHBoxLayout* actions_;
};

#pragma once

#include <QPushButton>

// The styled push buttons: filled (accent), outlined and text. The text doubles as the
// accessible name.
class Button : public QPushButton {
    Q_OBJECT
public:
    enum class Variant { Filled, Outlined, Text };

    explicit Button(const QString& text, Variant variant = Variant::Filled, QWidget* parent = nullptr);

    // An icon drawn before the text in the button's own text colour.
    void setIconName(const QString& name);
    // Text buttons of destructive actions.
    void setDanger(bool danger);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshIcon();

    Variant variant_;
    QString iconName_;
};

#pragma once

#include <QPushButton>

// A round button showing only an icon; the accessible name says what it does.
class IconButton : public QPushButton {
    Q_OBJECT
public:
    IconButton(const QString& iconName, const QString& accessibleName, QWidget* parent = nullptr);

    // A fixed colour instead of the theme's text colour (for bars over pictures).
    void setColor(const QColor& color);
    void setIconName(const QString& name);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QString iconName_;
    QColor color_;
};

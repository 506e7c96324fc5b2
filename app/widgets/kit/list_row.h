#pragma once

#include <QAbstractButton>

class QLabel;
class QHBoxLayout;

// A clickable row: optional leading icon or view, a title, an optional subtitle and an
// optional trailing view. Title and subtitle are plain text.
class ListRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit ListRow(const QString& title, const QString& subtitle = QString(), QWidget* parent = nullptr);

    void setIconName(const QString& name);
    void setLeading(QWidget* view);
    void setTrailing(QWidget* view);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    // Destructive rows draw title and icon in the danger colour.
    void setDanger(bool danger);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void refresh();

    QHBoxLayout* row_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* leading_ = nullptr;
    QWidget* trailing_ = nullptr;
    QString iconName_;
    bool danger_ = false;
    bool hover_ = false;
};

/*
 * Declares the busy ring, whose size is fixed at construction and whose animation follows its show
 * and hide events.
 */
#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// An indeterminate ring in the progress colour (or a given one).
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 28, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int size_;
    // While this is invalid, paintEvent takes the theme's progress colour.
    QColor color_;
    qreal phase_ = 0;
    QVariantAnimation* animation_;
};

#pragma once

#include <QWidget>

// Lays its child at the top centre, at most 760 wide, with the full height it gets.
class ReadableWidth : public QWidget {
    Q_OBJECT
public:
    explicit ReadableWidth(QWidget* child, QWidget* parent = nullptr);

    static constexpr int kMaxWidth = 760;
    QWidget* child() const { return child_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* child_;
};

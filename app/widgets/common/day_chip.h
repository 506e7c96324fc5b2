#pragma once

#include <QWidget>

// The day separator of a conversation: a centred rounded chip with a ready label.
class DayChip : public QWidget {
    Q_OBJECT
public:
    explicit DayChip(const QString& label, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF chipRect() const;

    QString label_;
};

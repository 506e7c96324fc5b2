#pragma once

#include <QAbstractButton>

class QVariantAnimation;

// An on/off switch: white thumb on the strong accent track when on.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(const QString& accessibleName, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void animateTo(bool on);

    qreal position_ = 0;  // 0 off, 1 on
    QVariantAnimation* animation_;
};

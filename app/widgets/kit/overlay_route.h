#pragma once

#include "app/widgets/kit/navigator.h"

class QVBoxLayout;
class QVariantAnimation;

// A see-through route: a translucent black barrier over the page below and one card, centred
// (dialogs) or at the bottom (sheets). A tap on the barrier dismisses it with an empty result.
class OverlayRoute : public Route {
    Q_OBJECT
public:
    enum class Placement { Center, Bottom };

    explicit OverlayRoute(Placement placement = Placement::Center, QWidget* parent = nullptr);

    bool opaque() const override { return false; }
    bool canPop() const override { return dismissible_; }
    void setDismissible(bool dismissible) { dismissible_ = dismissible; }

    QWidget* card() const { return card_; }
    QVBoxLayout* cardLayout() const { return cardLayout_; }
    void setMaxCardWidth(int width);

protected:
    void entered() override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void placeCard();

    Placement placement_;
    QWidget* card_;
    QVBoxLayout* cardLayout_;
    QVariantAnimation* reveal_;
    qreal revealed_ = 0;
    bool dismissible_ = true;
    int maxCardWidth_;
};

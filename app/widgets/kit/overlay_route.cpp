/*
 * Shows one card over a darkened page and animates both from a single value, revealed_. entered()
 * starts the animation, and each step sets revealed_, moves the card through placeCard() and
 * repaints the barrier. placeCard() also runs on show, on resize and when the width limit changes,
 * so it derives the whole geometry afresh each time. A press outside the card closes the route
 * while dismissible_ is set.
 */
#include "app/widgets/kit/overlay_route.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/theme.h"

namespace {

// The card of a dialog or sheet: rounded, in the dialog colour; sheets round only the top and
// show a drag handle.
class OverlayCard : public QWidget {
public:
    OverlayCard(QWidget* parent, bool sheet) : QWidget(parent), sheet_(sheet) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const bool dark = VelkaroTheme::isDark(this);
        const auto c = VelkaroTheme::components(dark);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r = rect();
        if (sheet_) {
            // The path reaches one radius below the widget, so the lower rounded corners fall
            // outside the clip and the sheet's bottom edge stays square.
            path.addRoundedRect(r.adjusted(0, 0, 0, VelkaroTheme::kSheetRadius), VelkaroTheme::kSheetRadius,
                                VelkaroTheme::kSheetRadius);
        } else {
            path.addRoundedRect(r, VelkaroTheme::kDialogRadius, VelkaroTheme::kDialogRadius);
        }
        p.setClipRect(rect());
        p.fillPath(path, sheet_ ? c.sheet : c.dialog);
        if (sheet_) {
            p.setPen(Qt::NoPen);
            // A factor below 100 makes lighter() darken, so the handle is darker than the muted
            // colour in the dark theme and lighter in the light one.
            p.setBrush(c.muted.lighter(dark ? 60 : 140));
            p.drawRoundedRect(QRectF(r.center().x() - 16, 10, 32, 4), 2, 2);
        }
    }

private:
    bool sheet_;
};

}  // namespace

OverlayRoute::OverlayRoute(Placement placement, QWidget* parent)
    : Route(parent),
      placement_(placement),
      card_(new OverlayCard(this, placement == Placement::Bottom)),
      cardLayout_(new QVBoxLayout(card_)),
      reveal_(new QVariantAnimation(this)),
      maxCardWidth_(placement == Placement::Bottom ? 640 : 560) {
    // The top margin of 26 keeps content clear of the drag handle, which is painted from y 10 to
    // 14.
    if (placement == Placement::Bottom)
        cardLayout_->setContentsMargins(0, 26, 0, 16);
    else
        cardLayout_->setContentsMargins(24, 24, 24, 16);
    cardLayout_->setSpacing(12);
    reveal_->setStartValue(0.0);
    reveal_->setEndValue(1.0);
    reveal_->setDuration(placement == Placement::Bottom ? 250 : 150);
    reveal_->setEasingCurve(QEasingCurve::OutCubic);
    connect(reveal_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        revealed_ = v.toReal();
        placeCard();
        update();
    });
    // Until entered() starts the animation the card counts as fully revealed, so earlier layouts
    // give its final place.
    revealed_ = 1;
}

void OverlayRoute::setMaxCardWidth(int width) {
    maxCardWidth_ = width;
    placeCard();
}

void OverlayRoute::entered() {
    reveal_->start();
    // Focus goes to the card's first widget in the chain only if nothing inside the card has
    // already been chosen for focus.
    if (QWidget* first = card_->nextInFocusChain();
        first && card_->isAncestorOf(first) && !card_->focusWidget())
        first->setFocus(Qt::OtherFocusReason);
}

void OverlayRoute::showEvent(QShowEvent* event) {
    Route::showEvent(event);
    placeCard();
}

void OverlayRoute::resizeEvent(QResizeEvent* event) {
    Route::resizeEvent(event);
    placeCard();
}

void OverlayRoute::placeCard() {
    if (card_->layout()) card_->layout()->activate();
    const int margin = placement_ == Placement::Bottom ? 0 : 24;
    // A dialog is at least 340 wide, grows with its content to maxCardWidth_, and yields to a
    // narrow window. With the default limit of 560, a hint of 200 gives 340 and a hint of 700
    // gives 560, but a route 300 wide leaves 252.
    const int w = std::max(0, std::min({maxCardWidth_, width() - 2 * margin,
                                        std::max(placement_ == Placement::Bottom ? maxCardWidth_ : 340,
                                                 card_->sizeHint().width())}));
    const int hfw = card_->hasHeightForWidth() ? card_->heightForWidth(w) : card_->sizeHint().height();
    const int maxH = placement_ == Placement::Bottom ? height() * 9 / 10 : height() - 2 * margin;
    const int h = std::max(0, std::min(hfw, maxH));
    const int x = (width() - w) / 2;
    if (placement_ == Placement::Bottom) {
        // At 0 the sheet lies just below the lower edge. With a route height of 800 and h of 400,
        // a value of 0.25 puts its top at 700.
        const int y = height() - qRound(h * revealed_);
        card_->setGeometry(x, y, w, h);
    } else {
        card_->setGeometry(x, (height() - h) / 2, w, h);
    }
}

void OverlayRoute::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, qRound(138 * revealed_)));
}

void OverlayRoute::mousePressEvent(QMouseEvent* event) {
    if (!card_->geometry().contains(event->position().toPoint()) && dismissible_) {
        close();
        return;
    }
    Route::mousePressEvent(event);
}

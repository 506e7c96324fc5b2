#include "app/widgets/common/empty_state.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/velkaro_colors.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/icons.h"

namespace {

// The circle with a diagonal gradient of the accent tones and the icon in the accent text colour.
class IconCircle : public QWidget {
public:
    IconCircle(QString icon, QWidget* parent) : QWidget(parent), icon_(std::move(icon)) {
        setFixedSize(96, 96);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const bool dark = VelkaroTheme::isDark(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, width(), height());
        if (dark) {
            g.setColorAt(0, VelkaroColors::redDeep());
            g.setColorAt(1, VelkaroColors::dark2());
        } else {
            g.setColorAt(0, VelkaroColors::redSoft());
            g.setColorAt(1, lerpColor(VelkaroColors::redSoft(), Qt::white, 0.6));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(rect());
        icons::paint(p, icon_, VelkaroTheme::accentText(dark), QRectF(28, 28, 40, 40));
    }

private:
    QString icon_;
};

}  // namespace

EmptyState::EmptyState(Options o, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setAccessibleName(o.title);
    auto* body = new QWidget;
    auto* outer = new QHBoxLayout(body);
    auto* column = new QVBoxLayout;
    column->setSpacing(12);
    column->addStretch(1);
    QWidget* top = o.logo ? o.logo : new IconCircle(o.iconName, body);
    top->setParent(body);
    column->addWidget(top, 0, Qt::AlignHCenter);
    column->addSpacing(8);

    auto* title = new QLabel(o.title, body);
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(VelkaroTheme::heading(3));
    column->addWidget(title);

    auto* message = new QLabel(o.message, body);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    message->setFont(VelkaroTheme::textFont(14));
    QPalette pal = message->palette();
    pal.setColor(QPalette::WindowText, VelkaroTheme::muted(VelkaroTheme::isDark(this)));
    message->setPalette(pal);
    message->setVisible(!o.message.isEmpty());
    column->addWidget(message);

    if (!o.actionLabel.isEmpty() && o.onAction) {
        column->addSpacing(8);
        auto* button = new Button(o.actionLabel, Button::Variant::Filled, body);
        button->setIconName(o.actionIcon);
        connect(button, &QPushButton::clicked, this, [action = o.onAction] { action(); });
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    auto* limit = new QWidget(body);
    limit->setLayout(column);
    limit->setMaximumWidth(420);
    outer->addStretch(1);
    outer->addWidget(limit, 10);
    outer->addStretch(1);
    setWidget(body);
}

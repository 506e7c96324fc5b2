/*
 * Lays out a page's top bar and paints its background and lower edge by hand. The colours come
 * from the theme until setColors() gives valid ones; refresh() applies the title colour and runs
 * again on palette changes, while paintEvent reads the background at each paint.
 */
#include "app/widgets/kit/top_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "app/theme.h"
#include "app/widgets/kit/icon_button.h"

TopBar::TopBar(const QString& title, QWidget* parent) : QWidget(parent) {
    setFixedHeight(56);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(8, 4, 8, 4);
    row_->setSpacing(4);
    back_ = new IconButton(QStringLiteral("arrow_back"), QStringLiteral("Atrás"), this);
    back_->hide();
    connect(back_, &QPushButton::clicked, this, &TopBar::back);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(VelkaroTheme::titleFont());
    title_->setContentsMargins(8, 0, 0, 0);
    row_->addWidget(back_);
    // The stretch of 1 gives the title all spare width, which pushes actions added later to the
    // right edge.
    row_->addWidget(title_, 1);
    setTitle(title);
    refresh();
}

void TopBar::setTitle(const QString& title) {
    title_->setText(title);
    setAccessibleName(title);
}

void TopBar::setBackVisible(bool visible) {
    back_->setVisible(visible);
}

void TopBar::addAction(QWidget* action) {
    // The bar becomes the owner and deletes the action with itself.
    action->setParent(this);
    row_->addWidget(action);
}

void TopBar::setScrolledUnder(bool scrolledUnder) {
    scrolledUnder_ = scrolledUnder;
    update();
}

void TopBar::setColors(const QColor& background, const QColor& foreground) {
    background_ = background;
    foreground_ = foreground;
    back_->setColor(foreground);
    refresh();
}

void TopBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

void TopBar::refresh() {
    const QColor fg = foreground_.isValid() ? foreground_ : VelkaroTheme::text(VelkaroTheme::isDark(this));
    title_->setStyleSheet(QStringLiteral("color: %1;").arg(fg.name()));
    update();
}

void TopBar::paintEvent(QPaintEvent*) {
    const bool dark = VelkaroTheme::isDark(this);
    const auto c = VelkaroTheme::components(dark);
    QPainter p(this);
    p.fillRect(rect(), background_.isValid() ? background_ : c.topBar);
    // A bar with its own background gets neither the line nor the shadow.
    if (background_.isValid()) return;
    if (c.topBarBorder) {
        p.fillRect(QRect(0, height() - 1, width(), 1), c.line);
    } else if (scrolledUnder_) {
        // The shadow lies inside the bar: at a height of 56 it fades in from y 53 to the bottom
        // edge, so the content below is not painted over.
        QLinearGradient g(0, height() - 3, 0, height());
        g.setColorAt(0, Qt::transparent);
        g.setColorAt(1, c.topBarShadow);
        p.fillRect(QRect(0, height() - 3, width(), 3), g);
    }
}

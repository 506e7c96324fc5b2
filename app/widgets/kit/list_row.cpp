/*
 * Builds a clickable row from labels in a horizontal layout and paints only the highlight behind
 * them. The setters fill the labels or swap the side views, and those that affect colour go
 * through refresh(), which bakes theme colours into the labels' style sheets and the icon pixmap.
 * Hover, press and focus change only what paintEvent draws, so they need no refresh().
 */
#include "app/widgets/kit/list_row.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/kit/icons.h"

ListRow::ListRow(const QString& title, const QString& subtitle, QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(16, 10, 12, 10);
    row_->setSpacing(16);
    icon_ = new QLabel(this);
    icon_->setFixedSize(24, 24);
    icon_->hide();
    row_->addWidget(icon_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(VelkaroTheme::textFont(15, QFont::Medium));
    subtitle_ = new QLabel(this);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    subtitle_->setFont(VelkaroTheme::textFont(13));
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row_->addLayout(texts, 1);
    // Without this the labels would be the widgets under the cursor; presses on text or icon must
    // reach the button itself.
    for (auto* l : {title_, subtitle_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setTitle(title);
    setSubtitle(subtitle);
}

void ListRow::setTitle(const QString& title) {
    title_->setText(title);
    setAccessibleName(title);
}

void ListRow::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
    // An empty subtitle is hidden, so the layout gives it no height or spacing.
    subtitle_->setVisible(!subtitle.isEmpty());
    setAccessibleDescription(subtitle);
}

void ListRow::setIconName(const QString& name) {
    iconName_ = name;
    icon_->setVisible(!name.isEmpty());
    refresh();
}

// Takes ownership: the previous view is deleted here, and null just clears the slot.
void ListRow::setLeading(QWidget* view) {
    delete leading_;
    leading_ = view;
    if (view) {
        view->setParent(this);
        // Index 0 is the icon, so the view lands between it and the texts.
        row_->insertWidget(1, view);
    }
}

void ListRow::setTrailing(QWidget* view) {
    delete trailing_;
    trailing_ = view;
    if (view) {
        view->setParent(this);
        row_->addWidget(view);
    }
}

void ListRow::setDanger(bool danger) {
    danger_ = danger;
    refresh();
}

QSize ListRow::sizeHint() const {
    const QSize s = QAbstractButton::sizeHint().expandedTo(layout()->sizeHint());
    // Short content is raised to 56 and taller content kept: 40 gives 56, 70 stays 70.
    return {s.width(), std::max(s.height(), 56)};
}

void ListRow::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Colours already written into style sheets and the pixmap don't follow a palette change, so
    // they are rebuilt.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

void ListRow::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ListRow::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ListRow::refresh() {
    const bool dark = VelkaroTheme::isDark(this);
    const QColor main = danger_ ? VelkaroTheme::danger(dark) : VelkaroTheme::text(dark);
    title_->setStyleSheet(QStringLiteral("color: %1;").arg(main.name()));
    subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(VelkaroTheme::muted(dark).name()));
    if (!iconName_.isEmpty()) icon_->setPixmap(icons::pixmap(iconName_, main, 24, devicePixelRatioF()));
}

void ListRow::paintEvent(QPaintEvent*) {
    // An idle row paints nothing and lets its parent's background show.
    if (!hover_ && !isDown() && !hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor c = VelkaroTheme::field(VelkaroTheme::isDark(this));
    // Pressed uses the field colour as is; hover or focus alone fades it to 70% alpha.
    if (!isDown()) c.setAlphaF(0.7);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), VelkaroTheme::kListRowRadius, VelkaroTheme::kListRowRadius);
}

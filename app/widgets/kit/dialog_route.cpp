/*
 * Lays out a dialog in the card of an OverlayRoute as title, message, optional content and a row
 * of buttons. The title and message labels always exist and are hidden while empty, so they take
 * no space. addAction() builds on addButton() and adds the click that closes the dialog with a
 * result.
 */
#include "app/widgets/kit/dialog_route.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/kit/button.h"

DialogRoute::DialogRoute(const QString& title, QWidget* parent) : OverlayRoute(Placement::Center, parent) {
    setAccessibleName(title);
    title_ = new QLabel(title, card());
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setFont(VelkaroTheme::dialogTitleFont());
    title_->setVisible(!title.isEmpty());
    message_ = new QLabel(card());
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(VelkaroTheme::textFont(14));
    message_->hide();
    actions_ = new QHBoxLayout;
    actions_->setSpacing(4);
    // The leading stretch pushes buttons added later to the right edge.
    actions_->addStretch(1);
    cardLayout()->addWidget(title_);
    cardLayout()->addWidget(message_);
    cardLayout()->addSpacing(4);
    cardLayout()->addLayout(actions_);
}

void DialogRoute::setMessage(const QString& message) {
    message_->setText(message);
    message_->setVisible(!message.isEmpty());
    QPalette pal = message_->palette();
    pal.setColor(QPalette::WindowText, VelkaroTheme::muted(VelkaroTheme::isDark(this)));
    message_->setPalette(pal);
    setAccessibleDescription(message);
}

void DialogRoute::setContent(QWidget* content) {
    // The dialog owns its content: the previous widget is deleted at once, and passing null just
    // removes it.
    delete content_;
    content_ = content;
    // With the title at 0 and the message at 1, index 2 puts the content above the spacing and the
    // buttons.
    if (content) cardLayout()->insertWidget(2, content);
}

Button* DialogRoute::addButton(const QString& label, bool danger) {
    auto* button = new Button(label, Button::Variant::Text, card());
    button->setDanger(danger);
    actions_->addWidget(button);
    return button;
}

Button* DialogRoute::addAction(const QString& label, const QVariant& result, bool danger) {
    auto* button = addButton(label, danger);
    connect(button, &QPushButton::clicked, this, [this, result] { close(result); });
    return button;
}

/*
 * Shows queued messages one after another in a single reused widget. show() and showFirst() add to
 * queue_, and showNext() moves its head into current_, fills the label and button, and starts the
 * timer. Timeout, the action button and close() all end in hideCurrent(), which reports the closed
 * id and calls showNext() again. currentId_ is 0 exactly when nothing is shown, which is why ids
 * start at 1.
 */
#include "app/widgets/kit/snack_bar_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "app/theme.h"
#include "app/widgets/kit/button.h"

SnackBarHost::SnackBarHost(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("snackBarHost"));
    setAccessibleName(QStringLiteral("Avisos"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(8);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setFont(VelkaroTheme::textFont(14));
    text_->setMinimumHeight(36);
    action_ = new Button(QString(), Button::Variant::Text, this);
    row->addWidget(text_, 1);
    row->addWidget(action_);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &SnackBarHost::hideCurrent);
    connect(action_, &QPushButton::clicked, this, [this] {
        // Copied first because hideCurrent() resets current_ and may load the next message into
        // it. Running the action last lets it show a new message itself.
        auto action = current_.bar.onAction;
        hideCurrent();
        if (action) action();
    });
    parent->installEventFilter(this);
    // An explicit hide keeps the empty bar from appearing when its parent is shown.
    QWidget::hide();
}

SnackBarHost* SnackBarHost::of(const QWidget* context) {
    if (!context) return nullptr;
    return context->window()->findChild<SnackBarHost*>();
}

int SnackBarHost::show(SnackBar bar) {
    const int id = nextId_++;
    queue_.append({id, std::move(bar)});
    if (!currentId_) showNext();
    return id;
}

int SnackBarHost::showFirst(SnackBar bar) {
    const int id = nextId_++;
    // Queued before the current one is closed, so that hideCurrent() picks it up. With 1 shown and
    // 2 waiting, a new 3 makes the queue 3, 2; then 1 closes and 3 appears.
    queue_.prepend({id, std::move(bar)});
    if (currentId_)
        hideCurrent();  // shows the queue's head: this one
    else
        showNext();
    return id;
}

QString SnackBarHost::currentText() const {
    return currentId_ ? current_.bar.text : QString();
}

void SnackBarHost::hideCurrent() {
    if (!currentId_) return;
    const int id = currentId_;
    timer_->stop();
    // State is cleared before closed() is emitted, so a slot that calls show() gets its message
    // displayed at once; the showNext() below then finds the host busy and returns.
    currentId_ = 0;
    current_ = {0, {}};
    QWidget::hide();
    emit closed(id);
    showNext();
}

void SnackBarHost::close(int id) {
    if (id == currentId_) {
        hideCurrent();
        return;
    }
    // A message dropped while still waiting was never shown, so closed() is not emitted for it. An
    // unknown id changes nothing.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [id](const Entry& e) { return e.id == id; }),
                 queue_.end());
}

void SnackBarHost::showNext() {
    if (currentId_ || queue_.isEmpty()) return;
    current_ = queue_.takeFirst();
    currentId_ = current_.id;
    const auto c = VelkaroTheme::components(VelkaroTheme::isDark(this));
    text_->setText(current_.bar.text);
    text_->setStyleSheet(QStringLiteral("color: %1;").arg(c.snackText.name()));
    setAccessibleDescription(current_.bar.text);
    const bool hasAction = !current_.bar.actionLabel.isEmpty();
    action_->setVisible(hasAction);
    action_->setText(current_.bar.actionLabel);
    action_->setAccessibleName(current_.bar.actionLabel);
    action_->setStyleSheet(QStringLiteral("color: %1;").arg(c.snackAction.name()));
    // The time runs from the moment the message appears, so waiting in the queue does not shorten
    // it.
    if (!current_.bar.persistent) timer_->start(current_.bar.duration);
    // Placed after the texts are set, because the wrapped text decides the height.
    place();
    QWidget::show();
    raise();
}

void SnackBarHost::place() {
    QWidget* p = parentWidget();
    if (!p) return;
    const int w = std::max(0, p->width() - 2 * VelkaroTheme::kSnackInset);
    // The height follows from the width. In a parent of 400 by 600, an inset of 12 gives a width
    // of 376, and a height of 48 then puts the top at 540.
    const int h = layout()->hasHeightForWidth() ? layout()->heightForWidth(w) : sizeHint().height();
    const int inset = VelkaroTheme::kSnackInset;
    setGeometry(inset, p->height() - inset - h, w, h);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
    // Resizes while hidden can be ignored, since showNext() places the bar anyway. The event is
    // only observed and still reaches the parent.
    if (watched == parentWidget() && event->type() == QEvent::Resize && currentId_) place();
    return QWidget::eventFilter(watched, event);
}

void SnackBarHost::paintEvent(QPaintEvent*) {
    const auto c = VelkaroTheme::components(VelkaroTheme::isDark(this));
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c.snackBar);
    p.drawRoundedRect(QRectF(rect()), VelkaroTheme::kSnackRadius, VelkaroTheme::kSnackRadius);
}

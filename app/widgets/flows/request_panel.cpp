/*
 * Shows a message request with three buttons and turns each press into one asynchronous
 * ChatService call. accept() and decline() go straight to run(), while blockSender() first waits
 * for a confirmation dialog. run() keeps the buttons disabled while the call is pending and
 * invokes the matching callback if it succeeded. The coroutines can outlive the panel, so they
 * test a LifeToken after each wait before they touch it.
 */
#include "app/widgets/flows/request_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/widgets/common/dialogs.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/snacks.h"
#include "platform/async/detached.h"

namespace {

QLabel* centred(const QString& text, QFont font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text shows any markup in a chat title as typed characters instead of rendering it.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(font);
    return label;
}

}  // namespace

RequestPanel::RequestPanel(ChatSummary summary, std::function<void()> onAccepted,
                           std::function<void()> onDeclined, QWidget* parent)
    : QWidget(parent),
      summary_(std::move(summary)),
      onAccepted_(std::move(onAccepted)),
      onDeclined_(std::move(onDeclined)) {
    setAccessibleName(QStringLiteral("Solicitud de mensajes"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    column->addWidget(centred(summary_.title() + QStringLiteral(" quiere enviarte mensajes"),
                              VelkaroTheme::textFont(15, QFont::Bold), this));
    auto* warning =
        centred(QStringLiteral("No es uno de tus contactos. No sabrá que has leído sus mensajes hasta que "
                               "aceptes. Desconfía si te pide dinero, códigos o enlaces."),
                VelkaroTheme::textFont(13), this);
    QPalette pal = warning->palette();
    pal.setColor(QPalette::WindowText, VelkaroTheme::muted(this));
    warning->setPalette(pal);
    column->addWidget(warning);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    block_ = new Button(QStringLiteral("Bloquear"), Button::Variant::Outlined, this);
    block_->setDanger(true);
    decline_ = new Button(QStringLiteral("Rechazar"), Button::Variant::Outlined, this);
    accept_ = new Button(QStringLiteral("Aceptar"), Button::Variant::Filled, this);
    // The equal stretch of 1 gives the three buttons the same share of the width.
    for (Button* b : {block_, decline_, accept_}) buttons->addWidget(b, 1);
    column->addLayout(buttons);
    connect(block_, &QPushButton::clicked, this, &RequestPanel::blockSender);
    connect(decline_, &QPushButton::clicked, this, &RequestPanel::decline);
    connect(accept_, &QPushButton::clicked, this, &RequestPanel::accept);
}

void RequestPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), VelkaroTheme::bar(this));
    // Drawn after the background, or the fill would cover this one-pixel top edge.
    p.fillRect(QRect(0, 0, width(), 1), VelkaroTheme::line(this));
}

void RequestPanel::setBusy(bool busy) {
    busy_ = busy;
    for (Button* b : {block_, decline_, accept_}) b->setEnabled(!busy);
}

void RequestPanel::accept() {
    const QString chatId = summary_.id();
    run([chatId]() -> QCoro::Task<> { return ChatService::instance().acceptRequest(chatId); }, onAccepted_);
}

void RequestPanel::decline() {
    const QString chatId = summary_.id();
    // Declining and blocking share declineRequest(); the flag is false here and true in
    // blockSender(), and both end in onDeclined_.
    run([chatId]() -> QCoro::Task<> { return ChatService::instance().declineRequest(chatId, false); },
        onDeclined_);
}

void RequestPanel::blockSender() {
    // busy_ stays false while the dialog is open, so run() tests it again once the user has
    // answered.
    if (busy_) return;
    const QString chatId = summary_.id();
    const LifeToken alive = life_.token();
    // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
    // whereas captures would die with the closure when blockSender() returns.
    auto ask = [](QPointer<RequestPanel> self, QString title, LifeToken alive,
                  QString chatId) -> QCoro::Task<> {
        auto asked = confirm(self, QStringLiteral("Bloquear a ") + title,
                             QStringLiteral("No podrá escribirte ni llamarte, y la solicitud se borrará."),
                             QStringLiteral("Bloquear"), true);
        const bool yes = co_await asked;
        // The panel may have been destroyed while the dialog was open, so the token is tested
        // before self is dereferenced.
        if (!alive || !yes) co_return;
        self->run(
            [chatId]() -> QCoro::Task<> { return ChatService::instance().declineRequest(chatId, true); },
            self->onDeclined_);
    };
    launchDetached(ask(QPointer<RequestPanel>(this), summary_.title(), alive, chatId));
}

void RequestPanel::run(std::function<QCoro::Task<>()> action, std::function<void()> then) {
    // A call made while another is pending is dropped, and its callback never runs.
    if (busy_) return;
    setBusy(true);
    auto work = [](QPointer<RequestPanel> self, LifeToken alive, std::function<QCoro::Task<>()> action,
                   std::function<void()> then) -> QCoro::Task<> {
        bool ok = false;
        // The exception is kept until the lifetime check has passed, since showing it needs the
        // panel. If the panel is gone, the failure is dropped.
        std::exception_ptr failure;
        try {
            co_await action();
            ok = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive) {
            // The panel went away meanwhile; the caller still hears of an answered request.
            if (ok && then) then();
            co_return;
        }
        // The buttons come back before the callback runs, and nothing uses self afterwards, so the
        // callback may delete the panel. It is a copy held in the coroutine frame and survives
        // that.
        self->setBusy(false);
        if (failure) showError(self, failure);
        if (ok && then) then();
    };
    launchDetached(work(QPointer<RequestPanel>(this), life_.token(), std::move(action), std::move(then)));
}

/*
 * Shows how far another user's key is trusted and lets this user mark it as verified, or take that
 * back, after comparing the safety number. The first entry starts load, which gathers both keys,
 * the number and the trust level, stores them together and has rebuild draw the content from those
 * members. The two actions set busy_, await the chat service, run load again and clear busy_.
 * Nothing is updated in place: each change of state goes through rebuild, which replaces the whole
 * content of the scroll area.
 */
#include "app/screens/verify_screen.h"

#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "app/theme.h"
#include "app/widgets/common/qr_code_view.h"
#include "app/widgets/common/readable_width.h"
#include "app/widgets/common/safety_number_view.h"
#include "app/widgets/common/trust_dots.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/snacks.h"
#include "app/widgets/kit/spinner.h"
#include "app/widgets/kit/top_bar.h"
#include "platform/async/detached.h"

namespace {

// The text may contain another user's name, so it is shown as plain text and markup characters in
// it stay literal. The colour is written as #AARRGGBB, which keeps its alpha; the default form of
// QColor::name would drop it.
QLabel* textLabel(const QString& text, QWidget* parent, const QColor& color, QFont font) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
    label->setAccessibleName(text);
    return label;
}

}  // namespace

// scroll_ has to exist before the rebuild at the end, which reads its scroll bar. loading_ starts
// true, so that first rebuild draws the spinner; the data is not asked for until the screen is
// entered.
VerifyScreen::VerifyScreen(QString userId, QString name, QWidget* parent)
    : Route(parent), userId_(std::move(userId)), name_(std::move(name)) {
    const QString title = QStringLiteral("Verificar a ") + name_;
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new TopBar(title, this);
    bar->setBackVisible(true);
    connect(bar, &TopBar::back, this, [this] { close(); });
    layout->addWidget(bar);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll_, 1);
    // A takeover elsewhere (or here) changes what may be shown.
    connect(&E2eeService::instance().ownership, &Notifier::changed, this, [this] { rebuild(); });
    rebuild();
}

// rebuild writes colours into style sheets as fixed values, so a change of theme does not reach
// the labels already made. recolour_ holds rebuild as its callback for that case.
void VerifyScreen::changeEvent(QEvent* event) {
    Route::changeEvent(event);
    recolour_.onChange(event);
}

// Only the first entry loads; coming back to the screen later keeps what was read before.
void VerifyScreen::entered() {
    if (started_) return;
    started_ = true;
    launchDetached(load());
}

// rebuild asks for this only once theirKey_ is set, and load stores myKey_ in the same step, so
// the QR code is not drawn from a missing key.
QString VerifyScreen::verificationCode() const {
    if (!myKey_) return {};
    return E2eeService::verificationCode(ChatService::instance().myId(), *myKey_);
}

// Results are collected in locals and copied to the members only after the last wait, with no
// suspension in between, so a rebuild that runs meanwhile never sees a new key beside an old
// number. On an error the members keep their earlier values, the error is shown and the spinner
// still goes away. If the screen is gone, nothing more is touched and refreshed is not emitted.
QCoro::Task<> VerifyScreen::load() {
    const LifeToken alive = life_.token();
    const QString userId = userId_;
    try {
        const QString mine = co_await E2eeService::instance().myIdentityKey();
        const std::optional<QString> theirs = co_await ChatService::instance().identityOf(userId, true);
        std::optional<QString> number;
        if (theirs) number = co_await E2eeService::instance().safetyNumberWith(userId, *theirs);
        const TrustLevel trust = ChatService::instance().trustOf(userId);
        if (!alive) co_return;
        myKey_ = mine;
        theirKey_ = theirs;
        safetyNumber_ = number;
        trust_ = trust;
    } catch (...) {
        if (!alive) co_return;
        showError(this, std::current_exception());
    }
    loading_ = false;
    rebuild();
    // When load runs inside an action, this comes while busy_ is still true; the action clears it
    // afterwards.
    emit refreshed();
}

// Needs a known key and no action under way. The key is copied before the first wait, so the one
// recorded is the one on screen when the button was pressed, even if a load replaces theirKey_
// meanwhile.
QCoro::Task<> VerifyScreen::markVerified() {
    if (busy_ || !theirKey_) co_return;
    const LifeToken alive = life_.token();
    const QString userId = userId_;
    const QString key = *theirKey_;
    const QString name = name_;
    setBusy(true);
    try {
        co_await ChatService::instance().markVerified(userId, key);
        if (!alive) co_return;
        // load handles its own errors, so a failed refresh does not land in the handler below: the
        // verification is already recorded and the message still appears.
        co_await load();
        if (!alive) co_return;
        SnackBar bar;
        bar.text = name + QStringLiteral(" verificado");
        bar.duration = std::chrono::milliseconds(2000);
        showActionSnack(this, std::move(bar));
    } catch (...) {
        if (!alive) co_return;
        showError(this, std::current_exception());
    }
    if (alive) setBusy(false);
}

// Works as markVerified does, but needs no key, since the mark is cleared by user id alone.
QCoro::Task<> VerifyScreen::unverify() {
    if (busy_) co_return;
    const LifeToken alive = life_.token();
    const QString userId = userId_;
    setBusy(true);
    try {
        co_await ChatService::instance().clearVerified(userId);
        if (!alive) co_return;
        co_await load();
    } catch (...) {
        if (!alive) co_return;
        showError(this, std::current_exception());
    }
    if (alive) setBusy(false);
}

// The button gets its enabled state only while being built, so a change of busy_ has to rebuild
// the content to show.
void VerifyScreen::setBusy(bool busy) {
    busy_ = busy;
    rebuild();
}

void VerifyScreen::rebuild() {
    // The content is about to be replaced, so the scroll position is kept here and put back at the
    // end; otherwise an action would throw the user back to the top.
    const int scrolled = scroll_->verticalScrollBar() ? scroll_->verticalScrollBar()->value() : 0;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 24);
    column->setSpacing(12);
    const QColor muted = VelkaroTheme::muted(this);
    const QFont body = VelkaroTheme::textFont(14);

    if (loading_) {
        column->addStretch(1);
        auto* spinner = new Spinner(28, content);
        spinner->setAccessibleName(QStringLiteral("Cargando"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        column->addStretch(1);
    } else {
        auto* banner = new QWidget(content);
        banner->setObjectName(QStringLiteral("trustBanner"));
        // The banner's background is the colour of the trust level at 12 percent opacity, while
        // its text has the full colour. The #trustBanner selector keeps background and rounding
        // off the labels inside it.
        const QColor levelColor = TrustDots::color(trust_);
        QColor tint = levelColor;
        tint.setAlphaF(0.12);
        banner->setAttribute(Qt::WA_StyledBackground);
        banner->setStyleSheet(QStringLiteral("#trustBanner { background: %1; border-radius: 12px; }")
                                  .arg(tint.name(QColor::HexArgb)));
        auto* row = new QHBoxLayout(banner);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(10);
        row->addWidget(new TrustDots(trust_, 12, banner));
        QFont bold = VelkaroTheme::textFont(14, QFont::Bold);
        row->addWidget(textLabel(TrustDots::sentence(trust_), banner, levelColor, bold), 1);
        column->addWidget(banner);

        // The missing key is tested first, so that message wins even when the encrypted chats are
        // active on another device. The codes and the buttons appear only when neither case holds.
        if (!theirKey_) {
            column->addWidget(
                textLabel(name_ + QStringLiteral(" todavía no tiene claves de cifrado. Pídele que abra "
                                                 "Velkaro en su dispositivo."),
                          content, muted, body));
        } else if (E2eeService::instance().ownership.value() == false) {
            // This device's key is not the one the other side sees: its number would not match.
            column->addWidget(textLabel(kElsewhereSentence, content, muted, body));
        } else {
            const QFont heading = VelkaroTheme::heading(3);
            column->addWidget(
                textLabel(QStringLiteral("Tu código"), content, VelkaroTheme::text(this), heading));
            column->addWidget(
                textLabel(QStringLiteral("Que ") + name_ +
                              QStringLiteral(" lo escanee con su Velkaro desde esta misma pantalla."),
                          content, muted, body));
            auto* qr = new QrCodeView(220, content);
            qr->setText(verificationCode());
            column->addWidget(qr, 0, Qt::AlignHCenter);
            column->addWidget(
                textLabel(QStringLiteral("Número de seguridad"), content, VelkaroTheme::text(this), heading));
            column->addWidget(
                textLabel(QStringLiteral("En el ordenador no se puede escanear: comparad este número "
                                         "en persona o por otra vía. Debe ser idéntico en los dos "
                                         "dispositivos."),
                          content, muted, body));
            column->addWidget(new SafetyNumberView(safetyNumber_.value_or(QString()), content));
            Button* action;
            // Only the verified level offers to take the mark away; every other level offers to
            // set it.
            if (trust_ == TrustLevel::verified) {
                action = new Button(QStringLiteral("Quitar verificación"), Button::Variant::Text, content);
                connect(action, &QPushButton::clicked, this, [this] { launchDetached(unverify()); });
            } else {
                action = new Button(QStringLiteral("Hemos comparado el número: marcar como verificado"),
                                    Button::Variant::Outlined, content);
                action->setIconName(QStringLiteral("verified"));
                connect(action, &QPushButton::clicked, this, [this] { launchDetached(markVerified()); });
            }
            action->setEnabled(!busy_);
            column->addWidget(action);
        }
        column->addStretch(1);
    }
    // QScrollArea deletes its previous widget when given a new one, so pointers into the old
    // content end here and body_ must be set again.
    scroll_->setWidget(new ReadableWidth(content));
    body_ = content;
    // setValue limits the position to the range the bar has now, so an old position beyond it ends
    // at the nearest limit.
    if (scroll_->verticalScrollBar()) scroll_->verticalScrollBar()->setValue(scrolled);
}

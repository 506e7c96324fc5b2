/*
 * Builds the sign-in page and runs its flows: signing in, creating an account, asking for a
 * password reset and entering without an email. One form serves the first two; setSignUpMode
 * changes what it shows, and submit picks its branch from signUp_. The fields are checked locally
 * before submit sends a request. submit and anonymous mark the page busy around their backend
 * calls and word failures through signInFailure. Nothing here opens the next page after a success:
 * AuthGate reacts to the auth state and replaces this screen.
 */
#include "app/screens/auth_screen.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/services/chat_service.h"
#include "app/services/device_session.h"
#include "app/theme.h"
#include "app/utils.h"
#include "app/widgets/common/dialogs.h"
#include "app/widgets/common/velkaro_logo.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/divider.h"
#include "app/widgets/kit/icon_button.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "app/widgets/kit/snacks.h"
#include "app/widgets/kit/spinner.h"
#include "app/widgets/kit/text_field.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/backend/auth_error.h"
#include "platform/backend/backend_client.h"

namespace {

constexpr int kColumnWidth = 420;

AuthClient& auth() {
    return BackendClient::instance().auth();
}

// The reason this device was signed out, on the error colour (the theme has no error container).
class NoticeBanner : public QWidget {
public:
    explicit NoticeBanner(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Looked up on each paint, so a repaint after a theme change picks up the new colour.
        p.setBrush(VelkaroTheme::scheme(VelkaroTheme::isDark(this)).error);
        p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

class BannerIcon : public QWidget {
public:
    explicit BannerIcon(QWidget* parent) : QWidget(parent) { setFixedSize(24, 24); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        icons::paint(p, QStringLiteral("devices"), VelkaroTheme::scheme(VelkaroTheme::isDark(this)).onError,
                     QRectF(rect()));
    }
};

void styleMuted(QLabel* label) {
    label->setProperty("muted", true);
}

// A line with "o" in its middle.
QWidget* orSeparator(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 8);
    auto* word = new QLabel(QStringLiteral("o"), row);
    styleMuted(word);
    // Both dividers have stretch 1 and the word has none, so they share the free width equally and
    // the word stays centred.
    layout->addWidget(new Divider(row), 1, Qt::AlignVCenter);
    layout->addWidget(word);
    layout->addWidget(new Divider(row), 1, Qt::AlignVCenter);
    return row;
}

// Failures of the backend's sign-in service carry its English text; the rest are already sentences.
UserError signInFailure(std::exception_ptr error, bool anonymous) {
    try {
        // An exception_ptr can be sorted by type only by throwing it again; the catch clauses
        // below do the sorting.
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        // The flag keeps this sentence to the flow without an email, where a backend text with
        // "anonymous" in it is taken to mean that such accounts are switched off.
        if (anonymous && e.message().toLower().contains(QLatin1String("anonymous")))
            return UserError(
                QStringLiteral("Las cuentas sin correo no están activadas en el servidor todavía"));
        return UserError(AuthScreen::translate(e.message()));
    } catch (...) {
        return UserError(errorText(error));
    }
}

}  // namespace

QString AuthScreen::validateName(const QString& text) {
    return text.trimmed().isEmpty() ? QStringLiteral("Escribe tu nombre") : QString();
}

QString AuthScreen::validateUsername(const QString& text) {
    // submit trims and lowers the name in the same way, so the checked form is the one sent: "
    // Ana_1 " passes and goes out as "ana_1".
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{3,32}$"));
    return pattern.match(text.trimmed().toLower()).hasMatch()
               ? QString()
               : QStringLiteral("De 3 a 32 caracteres: letras, números o _");
}

QString AuthScreen::validateEmail(const QString& text) {
    // Only a missing @ is refused here; resetPassword applies the same test.
    return text.contains(u'@') ? QString() : QStringLiteral("Correo no válido");
}

QString AuthScreen::validatePassword(const QString& text) {
    // Counts UTF-16 units, spaces included. submit sends the password untrimmed, so the length
    // checked is the length sent.
    return text.size() >= 6 ? QString() : QStringLiteral("Mínimo 6 caracteres");
}

QString AuthScreen::translate(const QString& message) {
    // The fragments have to be in lower case, since they are sought in the lowered message. The
    // first match wins: "Invalid login credentials" gives the first sentence.
    static const std::pair<QLatin1String, const char*> rows[] = {
        {QLatin1String("invalid login"), "Correo o contraseña incorrectos"},
        {QLatin1String("already registered"), "Ese correo ya tiene una cuenta"},
        {QLatin1String("email not confirmed"), "Confirma tu correo antes de entrar"},
        {QLatin1String("password should be"), "La contraseña debe tener al menos 6 caracteres"},
    };
    const QString lower = message.toLower();
    for (const auto& [contains, sentence] : rows)
        if (lower.contains(contains)) return QString::fromUtf8(sentence);
    // A message without a row is shown as it came, so the user still sees a reason.
    return message;
}

AuthScreen::AuthScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("authScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page grow and shrink with the scroll area, so the column can follow the window's
    // width.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    auto* page = new QWidget(scroll);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 32, 24, 32);
    auto* column = new QWidget(page);
    column->setMaximumWidth(kColumnWidth);
    centre->addWidget(column, 1, Qt::AlignVCenter);
    scroll->setWidget(page);

    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(new VelkaroLogo(72, column), 0, Qt::AlignHCenter);

    auto* headline = new QLabel(QStringLiteral("Velkaro"), column);
    headline->setFont(VelkaroTheme::heading(2));
    headline->setAlignment(Qt::AlignCenter);
    col->addWidget(headline);

    subtitle_ = new QLabel(column);
    subtitle_->setAlignment(Qt::AlignCenter);
    styleMuted(subtitle_);
    col->addWidget(subtitle_);
    col->addSpacing(8);

    banner_ = new NoticeBanner(column);
    banner_->setObjectName(QStringLiteral("deviceNotice"));
    banner_->setAccessibleName(QStringLiteral("Aviso del dispositivo"));
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(12, 8, 4, 8);
    bannerRow->addWidget(new BannerIcon(banner_), 0, Qt::AlignTop);
    bannerText_ = new QLabel(banner_);
    bannerText_->setWordWrap(true);
    // Otherwise QLabel would guess the format and could read a notice with tags in it as rich
    // text.
    bannerText_->setTextFormat(Qt::PlainText);
    bannerRow->addWidget(bannerText_, 1);
    closeNotice_ = new IconButton(QStringLiteral("close"), QStringLiteral("Cerrar"), banner_);
    closeNotice_->setToolTip(QStringLiteral("Cerrar"));
    bannerRow->addWidget(closeNotice_, 0, Qt::AlignTop);
    // Clears the shared notice instead of hiding the banner, so a screen built later does not show
    // it again.
    connect(closeNotice_, &QPushButton::clicked, this, [] { DeviceSession::notice().set(std::nullopt); });
    col->addWidget(banner_);
    // Having this as receiver ends the connection with the screen, although the notifier lives on.
    connect(&DeviceSession::notice(), &Notifier::changed, this, &AuthScreen::refreshNotice);

    name_ = new TextField(QStringLiteral("Nombre"), 1, column);
    username_ = new TextField(QStringLiteral("Nombre de usuario"), 1, column);
    username_->setPrefix(QStringLiteral("@"));
    email_ = new TextField(QStringLiteral("Correo electrónico"), 1, column);
    password_ = new TextField(QStringLiteral("Contraseña"), 1, column);
    password_->setPassword(true);
    // Hints are added to those already set, not put in their place; the same holds for the two
    // fields below.
    name_->lineEdit()->setInputMethodHints(name_->lineEdit()->inputMethodHints() | Qt::ImhNoPredictiveText);
    email_->lineEdit()->setInputMethodHints(email_->lineEdit()->inputMethodHints() |
                                            Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    username_->lineEdit()->setInputMethodHints(username_->lineEdit()->inputMethodHints() |
                                               Qt::ImhNoAutoUppercase | Qt::ImhPreferLowercase);
    // Needs no busy check here, since submit returns at once while another attempt runs.
    connect(password_, &TextField::submitted, this, [this] { launchDetached(submit()); });
    for (TextField* f : {name_, username_, email_, password_}) col->addWidget(f);

    mainButton_ = new Button(QString(), Button::Variant::Filled, column);
    mainButton_->setMinimumHeight(44);
    // A layout on the button itself keeps the spinner centred on it; setBusy blanks the label
    // meanwhile so the two do not overlap.
    auto* ring = new QHBoxLayout(mainButton_);
    ring->setContentsMargins(0, 0, 0, 0);
    spinner_ = new Spinner(22, mainButton_);
    spinner_->setColor(Qt::white);
    spinner_->hide();
    ring->addWidget(spinner_, 0, Qt::AlignCenter);
    connect(mainButton_, &QPushButton::clicked, this, [this] {
        if (!busy_) launchDetached(submit());
    });
    col->addSpacing(4);
    col->addWidget(mainButton_);

    auto* links = new QVBoxLayout;
    links->setSpacing(0);
    col->addLayout(links);
    switchMode_ = new Button(QString(), Button::Variant::Text, column);
    connect(switchMode_, &QPushButton::clicked, this, [this] { setSignUpMode(!signUp_); });
    links->addWidget(switchMode_);

    forgot_ = new Button(QStringLiteral("He olvidado mi contraseña"), Button::Variant::Text, column);
    forgot_->setProperty("muted", true);
    connect(forgot_, &QPushButton::clicked, this, [this] { launchDetached(resetPassword()); });
    links->addWidget(forgot_);

    col->addWidget(orSeparator(column));

    anonymous_ = new Button(QStringLiteral("Entrar sin correo (anónimo)"), Button::Variant::Outlined, column);
    anonymous_->setIconName(QStringLiteral("person_off"));
    anonymous_->setMinimumHeight(44);
    connect(anonymous_, &QPushButton::clicked, this, [this] { launchDetached(anonymous()); });
    col->addWidget(anonymous_);

    // These two calls come last because they use widgets created above. The first fills in the
    // labels left empty, and the second shows a notice that was set before this screen existed.
    setSignUpMode(false);
    refreshNotice();
}

void AuthScreen::setSignUpMode(bool signUp) {
    signUp_ = signUp;
    subtitle_->setText(signUp ? QStringLiteral("Crea tu cuenta")
                              : QStringLiteral("Inicia sesión para continuar"));
    name_->setVisible(signUp);
    username_->setVisible(signUp);
    forgot_->setVisible(!signUp);
    // Clears errors left from the previous mode, including those on fields that are about to be
    // hidden.
    for (TextField* f : {name_, username_, email_, password_}) f->setError(QString());
    const QString label = signUp ? QStringLiteral("Crear cuenta") : QStringLiteral("Entrar");
    // The mode can change while busy, as after a sign-up that awaits confirmation. The label then
    // goes only into the accessible name, and setBusy(false) brings it back as the text.
    mainButton_->setText(busy_ ? QString() : label);
    mainButton_->setAccessibleName(label);
    const QString other =
        signUp ? QStringLiteral("Ya tengo cuenta") : QStringLiteral("Crear una cuenta nueva");
    switchMode_->setText(other);
    switchMode_->setAccessibleName(other);
}

void AuthScreen::setBusy(bool busy) {
    busy_ = busy;
    spinner_->setVisible(busy);
    // The accessible name always holds the current label, so it serves as the store to restore the
    // text from.
    mainButton_->setText(busy ? QString() : mainButton_->accessibleName());
    // The main button is not disabled with the others; its click handler and submit check busy_
    // instead.
    for (Button* b : {switchMode_, forgot_, anonymous_}) b->setEnabled(!busy);
}

void AuthScreen::refreshNotice() {
    const std::optional<QString>& notice = DeviceSession::notice().value();
    bannerText_->setText(notice.value_or(QString()));
    // The text and the close icon get their colour here, unlike the banner's background, which is
    // looked up while painting.
    const QColor onBanner = VelkaroTheme::scheme(VelkaroTheme::isDark(this)).onError;
    QPalette p = bannerText_->palette();
    p.setColor(QPalette::WindowText, onBanner);
    bannerText_->setPalette(p);
    closeNotice_->setColor(onBanner);
    // An empty notice hides the banner just as a missing one does.
    banner_->setVisible(notice.has_value() && !notice->isEmpty());
}

void AuthScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A theme change alters onError, so the stored colours have to be set again. refreshNotice
    // changes the palette of the label, not of this widget, so it does not lead back here.
    if (event->type() == QEvent::PaletteChange) refreshNotice();
}

bool AuthScreen::validate() {
    bool ok = true;
    // Runs for each field without stopping at the first failure, so the user sees every error at
    // once. An empty message also clears an error from an earlier attempt.
    auto check = [&ok](TextField* field, const QString& message) {
        field->setError(message);
        if (!message.isEmpty()) ok = false;
    };
    // In sign-in mode these two fields are hidden; an error on them would block the form without
    // being seen.
    if (signUp_) {
        check(name_, validateName(name_->text()));
        check(username_, validateUsername(username_->text()));
    }
    check(email_, validateEmail(email_->text()));
    check(password_, validatePassword(password_->text()));
    return ok;
}

QCoro::Task<> AuthScreen::submit() {
    // The checks come before setBusy, so a refused form leaves the page ready for use.
    if (busy_ || !validate()) co_return;
    // Becomes null if the screen is destroyed while the coroutine is suspended.
    QPointer<AuthScreen> self(this);
    setBusy(true);
    const QString email = email_->text().trimmed();
    const QString password = password_->text();
    // Keeps the failure beyond the catch, so that success and failure share the ending below.
    std::exception_ptr failure;
    try {
        if (signUp_) {
            const QString username = username_->text().trimmed().toLower();
            // Asked before signUp so that a taken name gets a sentence of its own.
            const bool free = co_await ChatService::instance().usernameAvailable(username);
            // The throw lands in the catch below; signInFailure then takes its general branch, as
            // this is not an AuthError.
            if (!free)
                throw UserError(QStringLiteral("El nombre de usuario @") + username +
                                QStringLiteral(" ya está en uso"));
            const QJsonObject data{{QStringLiteral("display_name"), name_->text().trimmed()},
                                   {QStringLiteral("username"), username}};
            const AuthResponse reply = co_await auth().signUp(email, password, data);
            // A reply without a session means the account still awaits confirmation by email, so
            // the user is told to open the link first.
            if (!reply.session && self) {
                auto* nav = Navigator::of(self);
                if (nav) {
                    auto* dialog = new DialogRoute(QStringLiteral("Confirma tu correo"));
                    dialog->setMessage(QStringLiteral("Te hemos enviado un enlace a ") + email +
                                       QStringLiteral(". Ábrelo y después inicia sesión."));
                    dialog->addAction(QStringLiteral("Entendido"), true);
                    // Waits until the dialog is closed; the page stays busy behind it.
                    co_await nav->push(dialog);
                }
                // Tested again because the screen may have gone while the dialog was open. The
                // form returns to sign-in with the email still filled in, ready for use after
                // confirmation.
                if (self) self->setSignUpMode(false);
            }
        } else {
            co_await auth().signInWithPassword(email, password);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A successful sign-in can make AuthGate replace this screen before the coroutine resumes, and
    // then there is nothing left to update.
    if (!self) co_return;
    if (failure) showError(self, signInFailure(failure, false));
    self->setBusy(false);
}

QCoro::Task<> AuthScreen::resetPassword() {
    QPointer<AuthScreen> self(this);
    // Uses the email field of the form, so only that field needs to be filled in; validate would
    // also demand a password.
    const QString email = email_->text().trimmed();
    if (!email.contains(u'@')) {
        showError(this, UserError(QStringLiteral("Escribe primero tu correo")));
        co_return;
    }
    try {
        co_await auth().resetPasswordForEmail(email);
        // The request may outlast the screen, and the message needs a living widget to find its
        // host.
        if (self)
            if (auto* host = SnackBarHost::of(self)) {
                SnackBar bar;
                bar.text = QStringLiteral("Te hemos enviado un enlace para cambiar la contraseña a ") + email;
                host->show(bar);
            }
    } catch (...) {
        if (self) showError(self, std::current_exception());
    }
}

QCoro::Task<> AuthScreen::anonymous() {
    QPointer<AuthScreen> self(this);
    PromptOptions ask;
    ask.hint = QStringLiteral("Tu nombre (lo verán los demás)");
    ask.action = QStringLiteral("Entrar");
    const std::optional<QString> name = co_await promptText(this, QStringLiteral("Entrar sin correo"), ask);
    // No value ends the flow. An empty name is a value and goes on, as the name is optional.
    if (!name || !self) co_return;
    const bool understood = co_await confirm(
        self, QStringLiteral("Antes de seguir"),
        QStringLiteral(
            "Tu cuenta quedará guardada solo en este dispositivo. Si cierras la sesión o lo pierdes, "
            "no podrás recuperarla. Puedes añadirle un correo más tarde en Ajustes para no perderla."),
        QStringLiteral("Entendido"));
    if (!understood || !self) co_return;
    // Set only after both dialogs, so leaving either of them has no busy state to undo.
    self->setBusy(true);
    QJsonObject data;
    // A blank name leaves the key out instead of sending an empty display name.
    if (!name->trimmed().isEmpty()) data.insert(QStringLiteral("display_name"), name->trimmed());
    std::exception_ptr failure;
    try {
        co_await auth().signInAnonymously(data);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // The true flag enables the special sentence for servers that do not accept accounts without
    // an email.
    if (failure) showError(self, signInFailure(failure, true));
    self->setBusy(false);
}

#include "app/screens/lock_screen.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/services/app_lock.h"
#include "app/theme.h"
#include "app/utils.h"
#include "app/widgets/common/velkaro_logo.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/covering.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/input_hints.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "app/widgets/kit/spinner.h"
#include "platform/async/detached.h"

namespace {

constexpr int kColumnWidth = 340;

// Fonts set in pixels have no point size.
void scaleFont(QFont& font, qreal factor) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(font.pixelSize() * factor));
}

// Digits only, at most 8, each shown as a dot; never learnt by the input method.
QLineEdit* pinField(const QString& accessibleName) {
    auto* field = new QLineEdit;
    field->setAccessibleName(accessibleName);
    field->setEchoMode(QLineEdit::Password);
    field->setMaxLength(8);
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,8}")), field));
    field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    protectInput(field);
    return field;
}

QString warningText(int remaining) {
    return QStringLiteral("Si fallas ") +
           (remaining == 1 ? QStringLiteral("el último intento")
                           : QStringLiteral("los ") + QString::number(remaining) +
                                 QStringLiteral(" intentos que quedan")) +
           QStringLiteral(", se borrarán los datos de Velkaro de este dispositivo y se cerrará la sesión.");
}

}  // namespace

LockScreen::LockScreen(AppLock& lock, QWidget* parent) : QWidget(parent), lock_(lock) {
    setAccessibleName(QStringLiteral("Pantalla de bloqueo"));
    setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    auto* column = new QWidget;
    column->setMaximumWidth(kColumnWidth);
    centre->addWidget(column);
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(12);
    layout->addStretch(1);
    layout->addWidget(new VelkaroLogo(72), 0, Qt::AlignHCenter);

    const bool dark = VelkaroTheme::isDark(this);
    auto* title = new QLabel(QStringLiteral("Velkaro está bloqueado"));
    QFont bold = title->font();
    bold.setBold(true);
    scaleFont(bold, 1.3);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* prompt = new QLabel(QStringLiteral("Introduce tu PIN"));
    prompt->setAlignment(Qt::AlignCenter);
    prompt->setStyleSheet(QStringLiteral("color: %1;").arg(VelkaroTheme::muted(dark).name()));
    layout->addWidget(prompt);

    warning_ = new QLabel;
    warning_->setWordWrap(true);
    warning_->setAlignment(Qt::AlignCenter);
    warning_->setStyleSheet(QStringLiteral("color: %1;").arg(VelkaroTheme::danger(dark).name()));
    layout->addWidget(warning_);

    field_ = pinField(QStringLiteral("PIN"));
    field_->setAlignment(Qt::AlignCenter);
    QFont big = field_->font();
    scaleFont(big, 1.8);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    field_->setFont(big);
    field_->setMinimumHeight(52);
    layout->addWidget(field_);

    error_ = new QLabel;
    error_->setAccessibleName(QStringLiteral("Error del PIN"));
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignCenter);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(VelkaroTheme::danger(dark).name()));
    error_->hide();
    layout->addWidget(error_);

    unlock_ = new Button(QStringLiteral("Desbloquear"));
    unlock_->setAccessibleName(QStringLiteral("Desbloquear"));
    unlock_->setMinimumHeight(44);
    spinner_ = new Spinner(20, unlock_);
    spinner_->hide();
    layout->addWidget(unlock_);

    hello_ = new Button(QStringLiteral("Usar Windows Hello"), Button::Variant::Text);
    layout->addWidget(hello_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    scroll->setWidget(page);

    connect(field_, &QLineEdit::returnPressed, this, [this] { launchDetached(submit()); });
    connect(unlock_, &QPushButton::clicked, this, [this] { launchDetached(submit()); });
    connect(hello_, &QPushButton::clicked, this, [this] { launchDetached(bio()); });
    connect(&lock_, &Notifier::changed, this, &LockScreen::refresh);
    refresh();
    field_->setFocus(Qt::OtherFocusReason);
    setFocusProxy(field_);
}

QString LockScreen::error() const {
    return error_->isHidden() ? QString() : error_->text();
}

void LockScreen::refresh() {
    const int remaining = lock_.remainingAttempts();
    const bool warn = lock_.failedAttempts() > 0 && remaining <= 3;
    warning_->setText(warn ? warningText(remaining) : QString());
    warning_->setVisible(warn);
    hello_->setVisible(lock_.biometricOffered());
}

void LockScreen::setBusy(bool busy) {
    busy_ = busy;
    unlock_->setEnabled(!busy);
    unlock_->setText(busy ? QString() : QStringLiteral("Desbloquear"));
    spinner_->move((unlock_->width() - spinner_->width()) / 2, (unlock_->height() - spinner_->height()) / 2);
    spinner_->setVisible(busy);
}

QCoro::Task<> LockScreen::submit() {
    if (busy_) co_return;
    const QString pin = field_->text();
    // An empty submission checks nothing and counts nothing.
    if (pin.isEmpty()) {
        field_->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    setBusy(true);
    error_->hide();
    const LifeToken alive = life_.token();
    std::optional<UnlockResult> result;
    QString failure;
    try {
        auto unlocking = lock_.unlock(pin);
        result = co_await unlocking;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!alive) co_return;
    // Every outcome leaves the screen usable again.
    setBusy(false);
    if (!failure.isEmpty()) {
        error_->setText(failure);
        error_->show();
    } else if (result == UnlockResult::wrong) {
        const int remaining = lock_.remainingAttempts();
        error_->setText(remaining == 1 ? QStringLiteral("PIN incorrecto · queda 1 intento")
                                       : QStringLiteral("PIN incorrecto · quedan ") +
                                             QString::number(remaining) + QStringLiteral(" intentos"));
        error_->show();
    }
    // Opened: the gate takes the screen away and gives the focus back to the program.
    if (result == UnlockResult::ok || result == UnlockResult::wiped) co_return;
    field_->clear();
    field_->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<> LockScreen::bio() {
    if (bioBusy_) co_return;
    bioBusy_ = true;
    const LifeToken alive = life_.token();
    try {
        auto asking = lock_.unlockWithBiometrics();
        co_await asking;
    } catch (...) {
    }
    if (alive) bioBusy_ = false;
}

void LockScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
}

void LockScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), VelkaroTheme::chatBackground(this));
    // Windows Hello comes up with the first frame that really reaches the screen: never while the
    // calculator covers the program or the window is minimised, as then nothing is painted.
    if (!prompted_ && lock_.biometricOffered()) {
        prompted_ = true;
        QTimer::singleShot(0, this, [this] {
            if (isVisible() && !window()->isMinimized())
                launchDetached(bio());
            else
                prompted_ = false;
        });
    }
}

LockGate::LockGate(QWidget* child, QWidget* parent) : LockGate(child, AppLock::instance(), parent) {}

LockGate::LockGate(QWidget* child, AppLock& lock, QWidget* parent)
    : QWidget(parent), lock_(lock), covering_(new Covering(this, child)) {
    connect(&lock_, &Notifier::changed, this, &LockGate::rebuild);
    connect(covering_, &Covering::windowHidden, this, [this] { lock_.onPaused(); });
    // Queued: the window may still be settling; a lock built now lands in the shown window.
    connect(
        covering_, &Covering::windowShown, this, [this] { lock_.onResumed(); }, Qt::QueuedConnection);
    rebuild();
}

QWidget* LockGate::child() const {
    return covering_->child();
}

void LockGate::rebuild() {
    if (lock_.locked() && !screen_) {
        screen_ = new LockScreen(lock_);
        covering_->coverWith(screen_);
    } else if (!lock_.locked() && screen_) {
        screen_ = nullptr;
        covering_->uncover();
    }
}

namespace {

QCoro::Task<std::optional<QString>> askPin(QWidget* context, QString title) {
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return std::nullopt;
    auto* dialog = new DialogRoute(title);
    QLineEdit* field = pinField(title);
    dialog->setContent(field);
    dialog->addAction(QStringLiteral("Cancelar"), QVariant());
    auto* accept = dialog->addButton(QStringLiteral("Aceptar"));
    QObject::connect(accept, &QPushButton::clicked, dialog,
                     [dialog, field] { dialog->close(field->text()); });
    QObject::connect(field, &QLineEdit::returnPressed, dialog,
                     [dialog, field] { dialog->close(field->text()); });
    auto shown = nav->push(dialog);
    field->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await shown;
    if (!result.isValid()) co_return std::nullopt;
    co_return result.toString();
}

void snack(QWidget* context, const QString& text) {
    SnackBar bar;
    bar.text = text;
    if (auto* host = SnackBarHost::of(context)) host->show(std::move(bar));
}

}  // namespace

QCoro::Task<std::optional<QString>> askNewPin(QWidget* context) {
    QPointer<QWidget> caller = context;
    auto first = askPin(context, QStringLiteral("Nuevo PIN (4 a 8 cifras)"));
    const std::optional<QString> pin = co_await first;
    if (!pin || !caller) co_return std::nullopt;
    if (pin->size() < 4) {
        snack(caller, QStringLiteral("El PIN debe tener al menos 4 cifras"));
        co_return std::nullopt;
    }
    auto second = askPin(caller, QStringLiteral("Repite el PIN"));
    const std::optional<QString> again = co_await second;
    if (!again || !caller) co_return std::nullopt;
    if (*again != *pin) {
        snack(caller, QStringLiteral("Los PIN no coinciden"));
        co_return std::nullopt;
    }
    co_return pin;
}

QCoro::Task<std::optional<QString>> askCurrentPin(QWidget* context) {
    auto asking = askPin(context, QStringLiteral("PIN actual"));
    co_return co_await asking;
}

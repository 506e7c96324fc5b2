/*
 * Puts up a page with one way forward, erasing the local data, and carries that erase out. The
 * constructor builds the texts and the button as the first route of a navigator the page owns, and
 * a click launches askAndErase as a detached task. That task asks in a dialog pushed on the same
 * navigator, awaits the device wipe, and then either shows the failure and lets the user try again
 * or calls the callback given at construction.
 */
#include "app/screens/vault_recovery_page.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/services/device_wipe.h"
#include "app/theme.h"
#include "app/utils.h"
#include "app/widgets/common/velkaro_logo.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/navigator.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"
#include "platform/log/log_sink.h"

namespace {

// Plain text keeps Qt from reading markup in a line that comes from elsewhere, such as the
// caller's sentence or, through status_, the text of a failure.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(VelkaroTheme::textFont(14));
    return label;
}

}  // namespace

VaultRecoveryPage::VaultRecoveryPage(const QString& sentence, const QString& logFile,
                                     std::function<void()> startAfresh, QWidget* parent)
    : QWidget(parent), nav_(new Navigator(this)), startAfresh_(std::move(startAfresh)) {
    setObjectName(QStringLiteral("vaultRecovery"));
    setAccessibleName(QStringLiteral("Recuperación de los datos locales"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(nav_);

    // A page of its own navigator, so the confirmation is the kit's in-window dialog.
    auto* page = new Route;
    page->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    layout->addWidget(new VelkaroLogo(72, page), 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    auto* title =
        new QLabel(QStringLiteral("No se pueden abrir los datos de Velkaro en este ordenador"), page);
    title->setTextFormat(Qt::PlainText);
    title->setFont(VelkaroTheme::heading(3));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addSpacing(12);
    // Of the log only the file name is shown, without its folders: a path ending in logs/app.log
    // gives app.log.
    for (const QString& line :
         {sentence,
          QStringLiteral(
              "Tus chats y claves guardados aquí están cifrados con esa caja fuerte y no se pueden "
              "leer sin ella. Puedes borrar los datos locales y empezar de nuevo: tendrás que "
              "volver a iniciar sesión y los mensajes guardados solo en este ordenador se perderán."),
          QStringLiteral("Los detalles están en %1").arg(QFileInfo(logFile).fileName())})
        layout->addWidget(plainLabel(line, page));
    layout->addSpacing(16);
    erase_ = new Button(QStringLiteral("Borrar los datos locales y empezar de nuevo"));
    erase_->setAccessibleName(erase_->text());
    erase_->setMinimumHeight(44);
    layout->addWidget(erase_, 0, Qt::AlignHCenter);
    // Empty and hidden until a wipe starts; a hidden widget takes no room in the layout.
    status_ = plainLabel(QString(), page);
    status_->hide();
    layout->addWidget(status_);
    layout->addStretch(1);
    connect(erase_, &QPushButton::clicked, this, [this] { launchDetached(askAndErase()); });
    nav_->push(page);
}

QCoro::Task<> VaultRecoveryPage::askAndErase() {
    // After a successful wipe erasing_ stays true, so a later call ends here; only a failed wipe
    // sets it back.
    if (erasing_) co_return;
    // The page can be destroyed while the dialog is open, so the token is taken before that wait
    // and tested before the button and the status line are used.
    const LifeToken alive = life_.token();
    auto* dialog = new DialogRoute(QStringLiteral("¿Borrar los datos locales de Velkaro?"));
    dialog->setMessage(
        QStringLiteral("Se borrarán las claves, los chats guardados, los ajustes y la sesión de "
                       "este ordenador. No se puede deshacer."));
    dialog->addAction(QStringLiteral("Cancelar"), QVariant());
    dialog->addAction(QStringLiteral("Borrar"), true, true);
    auto asking = nav_->push(dialog);
    const QVariant answer = co_await asking;
    // Cancelar carries an invalid QVariant and Borrar carries true, so any answer but true leaves
    // the data alone.
    if (!alive || answer != QVariant(true)) co_return;

    erasing_ = true;
    erase_->setEnabled(false);
    status_->setText(QStringLiteral("Borrando los datos locales…"));
    status_->show();
    std::optional<WipeReport> report;
    QString failure;
    // The handler only keeps the error's text; the log line and the reset of the button follow
    // after the try block.
    try {
        auto wiping = wipeDevice();
        report = co_await wiping;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure.isEmpty()) {
        // Logged before the token is tested, so the failure is recorded even if the page went away
        // during the wipe.
        logLine(QStringLiteral("recuperación: el borrado falló: ") + failure);
        if (!alive) co_return;
        erasing_ = false;
        erase_->setEnabled(true);
        status_->setText(QStringLiteral("No se pudieron borrar los datos: ") + failure);
        co_return;
    }
    // A wipe that finished with failures still counts as done: with 2 of them the log line ends in
    // "con 2 fallos" and the fresh start follows all the same.
    logLine(report->complete() ? QStringLiteral("recuperación: datos locales borrados")
                               : QStringLiteral("recuperación: datos locales borrados con %1 fallos")
                                     .arg(report->failures.size()));
    // The callback replaces this page, so it runs last.
    const std::function<void()> next = startAfresh_;
    // The local copy outlives the page and its startAfresh_ during the call. An empty
    // std::function is skipped, since calling it would throw.
    if (next) next();
}

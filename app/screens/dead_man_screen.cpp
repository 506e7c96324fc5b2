/*
 * Edits the inactivity switch: how many days to wait, whether to send a letter and to whom, and
 * whether to delete the account. Plain members hold the edited state; the controls write into them
 * and call refresh(), which derives the dependent labels, visibility and enabled state. entered()
 * starts load(), which fills the members and controls and then emits loaded to swap the spinner
 * for the form. save() checks the choices, asks for confirmation and passes everything to
 * ChatService, comparing with the last saved letter and recipients. The coroutines that wait test
 * a life token before touching the screen again.
 */
#include "app/screens/dead_man_screen.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "app/screens/user_picker_screen.h"
#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/widgets/common/avatar.h"
#include "app/widgets/common/dialogs.h"
#include "app/widgets/common/readable_width.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/icon_button.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/list_row.h"
#include "app/widgets/kit/removable_chip.h"
#include "app/widgets/kit/snacks.h"
#include "app/widgets/kit/spinner.h"
#include "app/widgets/kit/switch.h"
#include "app/widgets/kit/text_field.h"
#include "app/widgets/kit/top_bar.h"
#include "platform/async/detached.h"
#include "platform/async/errors.h"

namespace {

// Gives "1 día" for 1 and "3 días" for 3.
QString daysText(int days) {
    return QString::number(days) + (days == 1 ? QStringLiteral(" día") : QStringLiteral(" días"));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Keeps Qt from reading markup into the text, which is shown as it stands.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // This is a copy, which does not follow a later setText(); refresh() therefore sets the name
    // again on the labels it rewrites.
    label->setAccessibleName(text);
    return label;
}

QLabel* iconLabel(const QString& name, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(icons::pixmap(name, color, 24));
    label->setFixedSize(24, 24);
    return label;
}

// A title, an optional subtitle and a switch on the right; a leading icon when given.
QWidget* switchRow(const QString& title, QLabel* subtitle, Switch* toggle, QLabel* icon, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 6, 0, 6);
    h->setSpacing(12);
    if (icon) h->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* head = plainLabel(title, row);
    head->setFont(VelkaroTheme::textFont(15, QFont::DemiBold));
    texts->addWidget(head);
    // A subtitle may come with another parent; attaching the layouts moves it under the row.
    if (subtitle) texts->addWidget(subtitle);
    h->addLayout(texts, 1);
    h->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

// Needs at least one action, otherwise the sentence has a hole in its middle. refresh() hides the
// row in that case and save() refuses before it asks. With 1 day, 2 recipients and both actions,
// the parts read "se enviará tu mensaje a 2 personas" and "tu cuenta se borrará 7 días después",
// joined by "y", with a warning 12 hours before.
QString DeadManScreen::summary(int days, bool sendMessage, int recipients, bool deleteAccount) {
    QStringList parts;
    if (sendMessage)
        parts.append(QStringLiteral("se enviará tu mensaje a ") +
                     (recipients == 1 ? QStringLiteral("1 persona")
                                      : QString::number(recipients) + QStringLiteral(" personas")));
    // The seven days of delay are named when a letter goes out first; without one the deletion
    // stands alone.
    if (deleteAccount)
        parts.append(sendMessage ? QStringLiteral("tu cuenta se borrará 7 días después")
                                 : QStringLiteral("tu cuenta se borrará"));
    // A one-day wait gets the shorter notice, since 24 hours before its end would be its very
    // beginning.
    return QStringLiteral("Si no abres Velkaro en ") + daysText(days) + QStringLiteral(", ") +
           parts.join(QStringLiteral(" y ")) + QStringLiteral(". Te avisaremos en Notas ") +
           (days == 1 ? QStringLiteral("12 horas") : QStringLiteral("24 horas")) + QStringLiteral(" antes.");
}

// Extends the summary shown on the form, so the dialog and the form cannot disagree. The warning
// about lost data appears when deletion is chosen.
QString DeadManScreen::confirmation(int days, bool sendMessage, int recipients, bool deleteAccount) {
    return summary(days, sendMessage, recipients, deleteAccount) + QStringLiteral("\n\n") +
           (deleteAccount
                ? QStringLiteral("Borrar la cuenta no se puede deshacer: perderás tus chats, contactos y "
                                 "archivos. ")
                : QString()) +
           QStringLiteral("Basta con abrir la app para reiniciar la cuenta atrás.");
}

DeadManScreen::DeadManScreen(QWidget* parent) : Route(parent) {
    const QString title = QStringLiteral("Interruptor de inactividad");
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new TopBar(title, this);
    bar->setBackVisible(true);
    connect(bar, &TopBar::back, this, [this] { close(); });
    layout->addWidget(bar);
    spinner_ = new Spinner(28, this);
    spinner_->setAccessibleName(QStringLiteral("Cargando"));
    layout->addWidget(spinner_, 1, Qt::AlignCenter);

    // Has no parent yet; it goes into the scroll area, inside its width wrapper, at the end of the
    // constructor.
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(20, 16, 20, 24);
    column->setSpacing(10);
    const QColor muted = VelkaroTheme::muted(this);

    auto* info = new QWidget(content_);
    info_ = info;
    // applyColors() selects the box by this name, which keeps the background off the labels inside
    // it. The two have to change together.
    info->setObjectName(QStringLiteral("deadManInfo"));
    info->setAttribute(Qt::WA_StyledBackground);
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(14, 12, 14, 12);
    infoRow->setSpacing(12);
    infoIcon_ = iconLabel(QStringLiteral("hourglass_empty"), VelkaroTheme::accentText(this), info);
    infoRow->addWidget(infoIcon_, 0, Qt::AlignTop);
    infoRow->addWidget(
        plainLabel(QStringLiteral("Si dejas de abrir Velkaro durante los días que elijas, la app puede "
                                  "enviar un mensaje que dejes escrito a personas de confianza y/o "
                                  "borrar tu cuenta. El mensaje va cifrado: nadie puede leerlo antes "
                                  "de tiempo, ni siquiera el servidor."),
                   info),
        1);
    column->addWidget(info);

    fired_ = plainLabel(QString(), content_);
    column->addWidget(fired_);

    enabledSwitch_ = new Switch(QStringLiteral("Activar interruptor"), content_);
    column->addWidget(
        switchRow(QStringLiteral("Activar interruptor"), nullptr, enabledSwitch_, nullptr, content_));
    // The handler also runs when load() calls setChecked() with a different state, not just on a
    // click. The same holds for the other switches and the slider.
    connect(enabledSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        enabled_ = on;
        refresh();
    });

    settings_ = new QWidget(content_);
    auto* block = new QVBoxLayout(settings_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(8);
    auto* daysRow = new QHBoxLayout;
    daysRow->addWidget(plainLabel(QStringLiteral("Tiempo sin abrir la app"), settings_), 1);
    daysLabel_ = plainLabel(QString(), settings_);
    daysLabel_->setFont(VelkaroTheme::textFont(15, QFont::Bold));
    daysRow->addWidget(daysLabel_);
    block->addLayout(daysRow);
    slider_ = new QSlider(Qt::Horizontal, settings_);
    // load() limits the stored number of days to the same range.
    slider_->setRange(1, 30);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    slider_->setAccessibleName(QStringLiteral("Días sin abrir la app"));
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        days_ = value;
        slider_->setToolTip(QString::number(value));
        refresh();
    });
    block->addWidget(slider_);

    sendSwitch_ = new Switch(QStringLiteral("Enviar un mensaje"), settings_);
    auto* sendSubtitle =
        plainLabel(QStringLiteral("A las personas que elijas, en tu chat privado con cada una"), settings_);
    mutedLabels_.append(sendSubtitle);
    block->addWidget(
        switchRow(QStringLiteral("Enviar un mensaje"), sendSubtitle, sendSwitch_, nullptr, settings_));
    connect(sendSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        sendMessage_ = on;
        refresh();
    });

    letterBox_ = new QWidget(settings_);
    auto* letterColumn = new QVBoxLayout(letterBox_);
    letterColumn->setContentsMargins(0, 0, 0, 0);
    letterColumn->setSpacing(6);
    letter_ = new TextField(QString(), 3, letterBox_);
    letter_->setHint(QStringLiteral("Escribe el mensaje…"));
    // Between three and eight lines tall: with a line spacing of 20 that is 76 to 176 pixels.
    if (QPlainTextEdit* edit = letter_->textEdit()) {
        const int line = edit->fontMetrics().lineSpacing();
        edit->setMinimumHeight(3 * line + 16);
        edit->setMaximumHeight(8 * line + 16);
    }
    letterColumn->addWidget(letter_);
    counter_ = plainLabel(QString(), letterBox_);
    counter_->setAlignment(Qt::AlignRight);
    mutedLabels_.append(counter_);
    letterColumn->addWidget(counter_);
    connect(letter_, &TextField::textChanged, this, [this](const QString& text) {
        // Cuts a text that is too long and leaves the counter to the change that setText() causes
        // in turn. The length is counted in UTF-16 units, so an emoji outside the basic plane
        // counts as two or more.
        if (text.size() > kMaxLetter) {
            letter_->setText(text.left(kMaxLetter));
            return;
        }
        counter_->setText(QString::number(text.size()) + QLatin1Char('/') + QString::number(kMaxLetter));
    });
    // No change has been reported yet, so the first value is written by hand.
    counter_->setText(QStringLiteral("0/") + QString::number(kMaxLetter));
    pickRow_ = new ListRow(QStringLiteral("Elegir destinatarios"), QString(), letterBox_);
    pickRow_->setIconName(QStringLiteral("add"));
    connect(pickRow_, &QAbstractButton::clicked, this, [this] { launchDetached(pick()); });
    letterColumn->addWidget(pickRow_);
    chips_ = new QWidget(letterBox_);
    chipColumn_ = new QVBoxLayout(chips_);
    chipColumn_->setContentsMargins(0, 0, 0, 0);
    chipColumn_->setSpacing(6);
    letterColumn->addWidget(chips_);
    block->addWidget(letterBox_);

    deleteSwitch_ = new Switch(QStringLiteral("Borrar mi cuenta"), settings_);
    deleteIcon_ = iconLabel(QStringLiteral("delete_forever"), muted, settings_);
    deleteSubtitle_ = plainLabel(QString(), settings_);
    // Listed labels get their colour from applyColors(), so a new muted label has to be added here
    // as well.
    mutedLabels_.append(deleteSubtitle_);
    block->addWidget(switchRow(QStringLiteral("Borrar mi cuenta"), deleteSubtitle_, deleteSwitch_,
                               deleteIcon_, settings_));
    connect(deleteSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        deleteAccount_ = on;
        refresh();
    });

    summaryRow_ = new QWidget(settings_);
    auto* summaryLine = new QHBoxLayout(summaryRow_);
    summaryLine->setContentsMargins(0, 6, 0, 6);
    summaryLine->setSpacing(10);
    // This colour is fixed and does not depend on the theme, so applyColors() has no need to touch
    // the icon.
    summaryLine->addWidget(iconLabel(QStringLiteral("warning_amber"), QColor(0xFFC46100), summaryRow_), 0,
                           Qt::AlignTop);
    summary_ = plainLabel(QString(), summaryRow_);
    summaryLine->addWidget(summary_, 1);
    block->addWidget(summaryRow_);
    column->addWidget(settings_);

    auto* saveRow = new QHBoxLayout;
    saveButton_ = new Button(QStringLiteral("Guardar"), Button::Variant::Filled, content_);
    connect(saveButton_, &QPushButton::clicked, this, [this] { launchDetached(save()); });
    saveRow->addWidget(saveButton_, 1);
    saveSpinner_ = new Spinner(20, content_);
    saveSpinner_->setAccessibleName(QStringLiteral("Guardando"));
    saveRow->addWidget(saveSpinner_);
    column->addLayout(saveRow);
    column->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("deadManScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(new ReadableWidth(content_));
    layout->addWidget(scroll, 1);
    // The form stays hidden until loading has ended, so nobody edits values that load() is about
    // to overwrite. The signal also comes after a failed load, and the spinner does not stay up.
    scroll->hide();
    connect(this, &DeadManScreen::loaded, scroll, [this, scroll] {
        spinner_->hide();
        scroll->show();
    });
    // Moving the slider can run refresh() at once, which reaches nearly all the widgets above, so
    // this has to stay after their creation. The slider already stands at 1 and reports nothing if
    // days_ is 1 too; the explicit refresh() below covers that case.
    slider_->setValue(days_);
    applyColors();
    refresh();
}

void DeadManScreen::changeEvent(QEvent* event) {
    Route::changeEvent(event);
    recolour_.onChange(event);
}

// Style sheets and pixmaps carry fixed colours and do not follow a theme change by themselves, so
// they are made afresh here. The delete icon is left out because refresh() draws it.
void DeadManScreen::applyColors() {
    info_->setStyleSheet(QStringLiteral("#deadManInfo { background: %1; border-radius: 12px; }")
                             .arg(VelkaroTheme::field(this).name(QColor::HexArgb)));
    infoIcon_->setPixmap(
        icons::pixmap(QStringLiteral("hourglass_empty"), VelkaroTheme::accentText(this), 24));
    const QString mutedStyle =
        QStringLiteral("color: %1;").arg(VelkaroTheme::muted(this).name(QColor::HexArgb));
    for (QLabel* label : mutedLabels_) label->setStyleSheet(mutedStyle);
}

void DeadManScreen::entered() {
    // Loading a second time would overwrite whatever has been edited since.
    if (started_) return;
    started_ = true;
    launchDetached(load());
}

QString DeadManScreen::letterText() const {
    return letter_->text();
}

// Fetches the settings and the recipients' profiles first, into locals, and fills the screen in
// one go afterwards.
QCoro::Task<> DeadManScreen::load() {
    const LifeToken alive = life_.token();
    try {
        const DeadManSettings settings = co_await ChatService::instance().deadMan();
        QHash<QString, Profile> profiles;
        for (const QString& id : settings.recipients()) {
            const auto p = co_await ChatService::instance().profile(id);
            // A profile that is not found is left out; rebuildChips() then shows a placeholder for
            // that id.
            if (p) profiles.insert(id, *p);
        }
        // One test is enough for all the waits above, since none of the code between them touches
        // the screen.
        if (!alive) co_return;
        enabled_ = settings.enabled();
        // A stored 0 becomes 1 and a stored 45 becomes 30, the ends of the slider.
        days_ = std::clamp(settings.days(), 1, 30);
        sendMessage_ = settings.sendMessage();
        deleteAccount_ = settings.deleteAccount();
        firedAt_ = settings.sentAt();
        recipients_ = settings.recipients();
        profiles_ = profiles;
        // The baseline against which save() decides whether the letter or its recipients have
        // changed.
        savedText_ = settings.message();
        savedRecipients_ = QSet<QString>(recipients_.cbegin(), recipients_.cend());
        // The members are all set before the first control is touched: each switch that flips runs
        // refresh(), which reads them together and would otherwise show a mix of old and new.
        letter_->setText(settings.message());
        enabledSwitch_->setChecked(enabled_);
        sendSwitch_->setChecked(sendMessage_);
        deleteSwitch_->setChecked(deleteAccount_);
        slider_->setValue(days_);
    } catch (...) {
        if (!alive) co_return;
        showError(this, std::current_exception());
    }
    loading_ = false;
    rebuildChips();
    refresh();
    emit loaded();
}

// Takes the list by value because the coroutine needs its own copy across the waits. recipients_
// is replaced after the last profile has arrived, so the chips appear with their names at once.
QCoro::Task<> DeadManScreen::setRecipients(QStringList ids) {
    const LifeToken alive = life_.token();
    for (const QString& id : ids) {
        if (profiles_.contains(id)) continue;
        const auto p = co_await ChatService::instance().profile(id);
        // Tested in each round, since the next line writes to a member.
        if (!alive) co_return;
        if (p) profiles_.insert(id, *p);
    }
    recipients_ = ids;
    rebuildChips();
    refresh();
}

QCoro::Task<> DeadManScreen::pick() {
    const LifeToken alive = life_.token();
    Navigator* nav = Navigator::of(this);
    if (!nav) co_return;
    QSet<QString> excluded;
    // Keeps the user out of their own list of recipients.
    excluded.insert(ChatService::instance().myId());
    auto* picker =
        new UserPickerScreen(QStringLiteral("Destinatarios"), excluded, recipients_, QStringLiteral("Listo"));
    const QVariant chosen = co_await nav->push(picker);
    // An invalid result means that nothing was chosen and leaves the recipients alone. An empty
    // list is a valid result and clears them.
    if (!alive || !chosen.isValid()) co_return;
    co_await setRecipients(chosen.toStringList());
}

QCoro::Task<> DeadManScreen::save() {
    // Turns away a second call while a save is being written.
    if (saving_) co_return;
    const LifeToken alive = life_.token();
    // Read once, so that the text checked below is the text that gets saved, even if the field
    // changes during a wait.
    const QString text = letterText();
    // Switching off needs neither an action nor a confirmation, so the checks are skipped.
    if (enabled_) {
        if (!sendMessage_ && !deleteAccount_) {
            showError(this, UserError(QStringLiteral(
                                "Elige al menos una acción: enviar un mensaje o borrar la cuenta.")));
            co_return;
        }
        // A letter made up of spaces and line breaks counts as empty.
        if (sendMessage_ && (recipients_.isEmpty() || text.trimmed().isEmpty())) {
            showError(this,
                      UserError(QStringLiteral("Escribe el mensaje y elige al menos un destinatario.")));
            co_return;
        }
        const QString message = confirmation(days_, sendMessage_, int(recipients_.size()), deleteAccount_);
        const bool go = co_await confirm(this, QStringLiteral("Activar el interruptor"), message,
                                         QStringLiteral("Activar"), deleteAccount_);
        if (!alive || !go) co_return;
    }
    // Set after the confirmation, so a cancelled dialog leaves nothing to undo. The refresh() that
    // follows disables the button and shows the spinner.
    saving_ = true;
    refresh();
    const QSet<QString> chosen(recipients_.cbegin(), recipients_.cend());
    // Outer white space and the order of recipients do not count: "Hola " against a saved "Hola"
    // for the same people is unchanged, while one person more or fewer is a change. The text
    // itself is still stored untrimmed.
    const bool changed = text.trimmed() != savedText_.trimmed() || chosen != savedRecipients_;
    DeadManSettings::Fields f;
    f.enabled = enabled_;
    f.days = days_;
    f.sendMessage = sendMessage_;
    f.deleteAccount = deleteAccount_;
    f.recipients = recipients_;
    f.message = text;
    // The switch stays usable during the wait, so the message afterwards goes by the value that
    // was sent.
    const bool wasEnabled = enabled_;
    try {
        const DeadManSettings settings(f);
        const ChatService::DeadManSaveResult result =
            co_await ChatService::instance().saveDeadMan(settings, changed);
        if (!alive) co_return;
        savedText_ = text;
        // Whoever got no letter counts as unsaved, so the next save writes theirs.
        savedRecipients_ = chosen;
        // With a and b chosen and b failed, the baseline holds just a; the next save finds a
        // difference and reports a change even if nothing was edited.
        for (const QString& id : result.failedIds) savedRecipients_.remove(id);
        // Saving clears the note that the switch has fired; the next refresh() hides it.
        firedAt_.reset();
        SnackBar bar;
        if (result.failedNames.isEmpty()) {
            bar.text = wasEnabled ? QStringLiteral("Interruptor activado")
                                  : QStringLiteral("Interruptor desactivado");
            showActionSnack(this, std::move(bar));
            // The state is settled before the signal, so a listener finds the save finished.
            // close() comes last because nothing may touch the screen after it.
            saving_ = false;
            emit saved();
            close();
            co_return;
        }
        // The screen stays open here, so that the recipients can be changed and saved again.
        bar.text = QStringLiteral("Guardado, pero no se pudo preparar el mensaje para: ") +
                   result.failedNames.join(QStringLiteral(", ")) +
                   QStringLiteral(" (necesitan una versión reciente de Velkaro).");
        showActionSnack(this, std::move(bar));
    } catch (...) {
        if (!alive) co_return;
        showError(this, std::current_exception());
    }
    saving_ = false;
    refresh();
    emit saved();
}

// Builds the whole column anew from recipients_, so callers change the list first and then call
// this.
void DeadManScreen::rebuildChips() {
    // This can run inside the click of one of these chips, so the old chips have to survive until
    // that handler returns.
    emptyLayoutLater(chipColumn_);
    for (const QString& id : recipients_) {
        const auto it = profiles_.constFind(id);
        const bool known = it != profiles_.constEnd();
        Avatar::Options look;
        // A recipient without a loaded profile still gets a chip and can be removed; it shows "…"
        // beside an avatar named "?".
        look.name = known ? it->displayName() : QStringLiteral("?");
        look.seed = id;
        look.url = known ? it->avatarUrl().value_or(QString()) : QString();
        look.size = 24;
        auto* chip =
            new RemovableChip(known ? it->displayName() : QStringLiteral("…"), new Avatar(look), chips_);
        // The id is captured by copy, since the list it comes from changes in the handler.
        connect(chip, &RemovableChip::removeClicked, this, [this, id] {
            recipients_.removeAll(id);
            rebuildChips();
            refresh();
        });
        chipColumn_->addWidget(chip, 0, Qt::AlignLeft);
    }
}

// Brings the widgets in line with the members. It can be called at any time after construction and
// as often as needed, because it derives everything from the current state and changes none of the
// settings.
void DeadManScreen::refresh() {
    if (firedAt_) {
        // The month name is Spanish like the rest of the sentence, whatever the language of the
        // system.
        const QLocale es(QStringLiteral("es"));
        fired_->setText(QStringLiteral("El interruptor saltó el ") +
                        es.toString(*firedAt_, QStringLiteral("d MMM yyyy, HH:mm")) +
                        QStringLiteral(". Vuelve a activarlo para rearmarlo."));
        fired_->setAccessibleName(fired_->text());
    }
    fired_->setVisible(firedAt_.has_value());
    // Dimmed and deaf while the switch is off.
    auto* dim = qobject_cast<QGraphicsOpacityEffect*>(settings_->graphicsEffect());
    if (!dim) {
        dim = new QGraphicsOpacityEffect(settings_);
        settings_->setGraphicsEffect(dim);
    }
    dim->setOpacity(enabled_ ? 1.0 : 0.45);
    // Disabling the block reaches all the controls inside it but keeps their values, which save()
    // still sends when the switch is off.
    settings_->setEnabled(enabled_);
    daysLabel_->setText(daysText(days_));
    daysLabel_->setAccessibleName(daysLabel_->text());
    // Hiding the box loses neither the letter nor the recipients; they are back when sending is
    // switched on again.
    letterBox_->setVisible(sendMessage_);
    pickRow_->setTitle(recipients_.isEmpty() ? QStringLiteral("Elegir destinatarios")
                                             : QStringLiteral("Destinatarios (") +
                                                   QString::number(recipients_.size()) + QLatin1Char(')'));
    // Drawn again on each call because the colour depends on the choice: the danger colour when
    // deletion is on, muted otherwise.
    deleteIcon_->setPixmap(
        icons::pixmap(QStringLiteral("delete_forever"),
                      deleteAccount_ ? VelkaroTheme::danger(this) : VelkaroTheme::muted(this), 24));
    deleteSubtitle_->setText(
        sendMessage_ ? QStringLiteral("Se borra 7 días después de enviar el mensaje, para que puedan leerlo")
                     : QStringLiteral("Se borran tu cuenta, tus chats y tus archivos"));
    deleteSubtitle_->setAccessibleName(deleteSubtitle_->text());
    // Without an action the summary has nothing to say and its sentence would be incomplete, so
    // the row is hidden although the text is still set.
    summaryRow_->setVisible(sendMessage_ || deleteAccount_);
    summary_->setText(summary(days_, sendMessage_, int(recipients_.size()), deleteAccount_));
    summary_->setAccessibleName(summary_->text());
    saveButton_->setEnabled(!saving_);
    saveSpinner_->setVisible(saving_);
}

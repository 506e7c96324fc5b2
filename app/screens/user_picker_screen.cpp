#include "app/screens/user_picker_screen.h"

#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/widgets/common/avatar.h"
#include "app/widgets/common/readable_width.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/list_row.h"
#include "app/widgets/kit/removable_chip.h"
#include "app/widgets/kit/snacks.h"
#include "app/widgets/kit/text_field.h"
#include "app/widgets/kit/top_bar.h"
#include "platform/async/detached.h"

namespace {

QString subtitleOf(const Profile& p) {
    return p.username() ? QStringLiteral("@") + *p.username() : QString();
}

}  // namespace

UserPickerScreen::UserPickerScreen(QString title, QSet<QString> excluded, QStringList initial,
                                   QString actionLabel, QWidget* parent)
    : Route(parent), actionLabel_(std::move(actionLabel)), excluded_(std::move(excluded)) {
    setAccessibleName(title);
    ChatService& chats = ChatService::instance();
    // A start selection is kept only for people whose chips can be drawn.
    for (const QString& id : initial) {
        const auto p = chats.cachedProfile(id);
        if (!p || selected_.contains(id)) continue;
        selected_.append(id);
        known_.insert(id, *p);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new TopBar(title, this);
    bar->setBackVisible(true);
    connect(bar, &TopBar::back, this, [this] { close(); });
    action_ = new Button(actionLabel_, Button::Variant::Text, bar);
    connect(action_, &QPushButton::clicked, this, [this] { close(QVariant(selected_)); });
    bar->addAction(action_);
    layout->addWidget(bar);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(8);
    field_ = new TextField(QString(), 1, content);
    field_->setHint(QStringLiteral("Contacto o nombre de usuario completo"));
    column->addWidget(field_);
    chips_ = new QWidget(content);
    chipRow_ = new QHBoxLayout(chips_);
    chipRow_->setContentsMargins(0, 0, 0, 0);
    chipRow_->setSpacing(6);
    auto* chipScroll = new QScrollArea(content);
    chipScroll->setFrameShape(QFrame::NoFrame);
    chipScroll->setWidgetResizable(true);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setWidget(chips_);
    chipScroll->setFixedHeight(44);
    chipScroll_ = chipScroll;
    column->addWidget(chipScroll);
    list_ = new QWidget(content);
    rows_ = new QVBoxLayout(list_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addWidget(list_);
    column->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(new ReadableWidth(content));
    layout->addWidget(scroll, 1);

    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    debounce_->setInterval(kSearchDelayMs);
    connect(field_, &TextField::textChanged, this, [this] { debounce_->start(); });
    connect(debounce_, &QTimer::timeout, this, [this] { launchDetached(search(field_->text())); });
    refreshSelection();
}

void UserPickerScreen::changeEvent(QEvent* event) {
    Route::changeEvent(event);
    recolour_.onChange(event);
}

void UserPickerScreen::entered() {
    if (started_) return;
    started_ = true;
    launchDetached(loadContacts());
}

QStringList UserPickerScreen::listed() const {
    QStringList out;
    for (const Profile& p : shown_) out.append(p.id());
    return out;
}

QCoro::Task<> UserPickerScreen::loadContacts() {
    const LifeToken alive = life_.token();
    try {
        const auto pairs = co_await ChatService::instance().contacts();
        if (!alive) co_return;
        contacts_.clear();
        for (const auto& [contact, profile] : pairs) {
            if (excluded_.contains(profile.id())) continue;
            contacts_.append(profile);
            known_.insert(profile.id(), profile);
        }
        if (field_->text().trimmed().isEmpty()) fill(contacts_);
    } catch (...) {
        if (alive) showError(this, std::current_exception());
    }
}

QCoro::Task<> UserPickerScreen::search(QString text) {
    const LifeToken alive = life_.token();
    const quint64 round = ++searchRound_;
    if (text.trimmed().isEmpty()) {
        fill(contacts_);
        co_return;
    }
    try {
        const QList<Profile> found = co_await ChatService::instance().searchUsers(text);
        // Only the answer to the latest text is shown.
        if (!alive || round != searchRound_) co_return;
        QList<Profile> people;
        for (const Profile& p : found) {
            if (excluded_.contains(p.id())) continue;
            people.append(p);
            known_.insert(p.id(), p);
        }
        fill(people);
    } catch (...) {
        if (alive && round == searchRound_) showError(this, std::current_exception());
    }
}

void UserPickerScreen::toggle(const QString& userId) {
    if (selected_.contains(userId))
        selected_.removeAll(userId);
    else
        selected_.append(userId);
    refreshSelection();
    fill(shown_);
}

void UserPickerScreen::fill(const QList<Profile>& people) {
    shown_ = people;
    emptyLayoutLater(rows_);
    ChatService& chats = ChatService::instance();
    for (const Profile& p : people) {
        const QString id = p.id();
        auto* row = new ListRow(chats.nameOf(id, p.displayName()), subtitleOf(p), list_);
        // A plain button: a checkable one would toggle from its own check state too.
        if (selected_.contains(id)) row->setAccessibleDescription(QStringLiteral("Elegido"));
        Avatar::Options look;
        look.name = p.displayName();
        look.seed = id;
        look.url = p.avatarUrl().value_or(QString());
        look.size = 40;
        row->setLeading(new Avatar(look, row));
        if (selected_.contains(id)) {
            auto* mark = new QLabel(row);
            mark->setPixmap(icons::pixmap(QStringLiteral("check"), VelkaroTheme::accentText(this), 22));
            mark->setAccessibleName(QStringLiteral("Elegido"));
            row->setTrailing(mark);
        }
        connect(row, &QAbstractButton::clicked, this, [this, id] { toggle(id); });
        rows_->addWidget(row);
    }
    emit listChanged();
}

void UserPickerScreen::refreshSelection() {
    action_->setText(selected_.isEmpty() ? actionLabel_
                                         : actionLabel_ + QStringLiteral(" (") +
                                               QString::number(selected_.size()) + QLatin1Char(')'));
    action_->setAccessibleName(action_->text());
    emptyLayoutLater(chipRow_);
    ChatService& chats = ChatService::instance();
    for (const QString& id : selected_) {
        const auto it = known_.constFind(id);
        auto* chip = new RemovableChip(
            chats.nameOf(id, it != known_.constEnd() ? it->displayName() : QStringLiteral("…")), nullptr,
            chips_);
        connect(chip, &RemovableChip::removeClicked, this, [this, id] { toggle(id); });
        chipRow_->addWidget(chip);
    }
    chipRow_->addStretch(1);
    chipScroll_->setVisible(!selected_.isEmpty());
}

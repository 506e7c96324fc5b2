#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/models/profile.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/recolour_later.h"
#include "platform/async/lifetime.h"

class Button;
class QHBoxLayout;
class QTimer;
class QVBoxLayout;
class QWidget;
class TextField;

// Chooses users among the contacts and, while a search text is typed, the users the search finds.
// Pops with the chosen ids (a QStringList, in the order chosen) when the action is pressed;
// leaving it any other way pops with nothing.
class UserPickerScreen : public Route {
    Q_OBJECT
public:
    static constexpr int kSearchDelayMs = 300;

    UserPickerScreen(QString title, QSet<QString> excluded, QStringList initial, QString actionLabel,
                     QWidget* parent = nullptr);

    const QStringList& selected() const { return selected_; }
    // The ids of the rows listed now.
    QStringList listed() const;
    void toggle(const QString& userId);

signals:
    // After the list was filled again (contacts loaded, or a search answered).
    void listChanged();

protected:
    void entered() override;
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> loadContacts();
    QCoro::Task<> search(QString text);
    void fill(const QList<Profile>& people);
    void refreshSelection();

    QString actionLabel_;
    QSet<QString> excluded_;
    QStringList selected_;
    QHash<QString, Profile> known_;
    QList<Profile> contacts_;
    QList<Profile> shown_;
    quint64 searchRound_ = 0;
    bool started_ = false;
    RecolourLater recolour_{this, [this] {
                                refreshSelection();
                                fill(shown_);
                            }};
    Button* action_;
    TextField* field_;
    QTimer* debounce_;
    QWidget* chips_;
    QHBoxLayout* chipRow_;
    QWidget* chipScroll_;
    QWidget* list_;
    QVBoxLayout* rows_;
    Lifetime life_;
};

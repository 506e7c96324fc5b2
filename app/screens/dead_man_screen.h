#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/models/profile.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/recolour_later.h"
#include "platform/async/lifetime.h"

class Button;
class ListRow;
class QHBoxLayout;
class QLabel;
class QSlider;
class QVBoxLayout;
class Spinner;
class Switch;
class TextField;

// Edits the dead-man's switch: after how many days without opening the program the letters go
// to the chosen people and/or the account is deleted. Nothing is stored before "Guardar".
class DeadManScreen : public Route {
    Q_OBJECT
public:
    static constexpr int kMaxLetter = 4000;

    explicit DeadManScreen(QWidget* parent = nullptr);

    // The sentence that says what happens after the given days.
    static QString summary(int days, bool sendMessage, int recipients, bool deleteAccount);
    // The confirmation text of an armed switch.
    static QString confirmation(int days, bool sendMessage, int recipients, bool deleteAccount);

    bool loading() const { return loading_; }
    bool saving() const { return saving_; }
    const QStringList& recipients() const { return recipients_; }
    // Sets the chosen people as the picker would.
    QCoro::Task<> setRecipients(QStringList ids);

signals:
    void loaded();
    void saved();

protected:
    void entered() override;
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> load();
    QCoro::Task<> pick();
    QCoro::Task<> save();
    void refresh();
    void rebuildChips();
    void applyColors();

    QString letterText() const;

    bool loading_ = true;
    bool saving_ = false;
    bool enabled_ = false;
    int days_ = 7;
    bool sendMessage_ = false;
    bool deleteAccount_ = false;
    std::optional<QDateTime> firedAt_;
    QStringList recipients_;
    QHash<QString, Profile> profiles_;
    QString savedText_;
    QSet<QString> savedRecipients_;
    bool started_ = false;
    RecolourLater recolour_{this, [this] {
                                applyColors();
                                rebuildChips();
                                refresh();
                            }};

    Spinner* spinner_;
    QWidget* info_;
    QLabel* infoIcon_;
    QList<QLabel*> mutedLabels_;
    QWidget* content_;
    QLabel* fired_;
    Switch* enabledSwitch_;
    QWidget* settings_;
    QLabel* daysLabel_;
    QSlider* slider_;
    Switch* sendSwitch_;
    QWidget* letterBox_;
    TextField* letter_;
    QLabel* counter_;
    ListRow* pickRow_;
    QWidget* chips_;
    QVBoxLayout* chipColumn_;
    Switch* deleteSwitch_;
    QLabel* deleteIcon_;
    QLabel* deleteSubtitle_;
    QWidget* summaryRow_;
    QLabel* summary_;
    Button* saveButton_;
    Spinner* saveSpinner_;
    Lifetime life_;
};

#pragma once

#include <QCoroTask>
#include <QString>

#include "platform/async/notifier.h"

class Prefs;

// The calculator disguise: whether it is switched on (a stored preference, with the salted digest
// of the entry code; never the code) and whether the calculator covers the application now.
// While it is on, the main window is titled "Calculadora". UI thread only.
class Disguise : public Notifier {
    Q_OBJECT
public:
    static Disguise& instance();
    explicit Disguise(QObject* parent = nullptr);

    // False until the preference store is loaded.
    bool on() const;
    bool locked() const { return locked_; }

    // At start-up: an enabled disguise comes up locked.
    QCoro::Task<> load();
    // `code` is 4 to 8 ASCII digits, checked by the caller (anything else fails here before a
    // write). Leaves the application visible.
    QCoro::Task<> enable(QString code);
    QCoro::Task<> disable();

    // True only when the code opens the disguise; then it is no longer locked.
    bool tryUnlock(const QString& code);
    // The main window was hidden or minimised.
    void onHidden();

    // SHA-256 of "<salt>:<code>", lower-case hex.
    static QString hash(const QString& code, const QString& salt);

    static constexpr int kTitleRepeatMs = 2000;

private:
    Prefs& store();
    void applySwitcher();
    QCoro::Task<> setIcon();

    Prefs* store_ = nullptr;
    bool locked_ = false;
};

#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

#include "app/models/trust_level.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/recolour_later.h"
#include "platform/async/lifetime.h"

class QScrollArea;
class QVBoxLayout;

// Compares the safety number with another user and records the key once both sides agree.
class VerifyScreen : public Route {
    Q_OBJECT
public:
    VerifyScreen(QString userId, QString name, QWidget* parent = nullptr);

    static inline const QString kElsewhereSentence =
        QStringLiteral("Tus chats cifrados están activos en otro dispositivo");

    bool loading() const { return loading_; }
    bool busy() const { return busy_; }
    TrustLevel trust() const { return trust_; }
    const std::optional<QString>& safetyNumber() const { return safetyNumber_; }
    // The text of the QR code as shown now; empty while this user's key is not known.
    QString verificationCode() const;

signals:
    // After every load and action, for whoever waits on the screen.
    void refreshed();

protected:
    void entered() override;
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> load();
    QCoro::Task<> markVerified();
    QCoro::Task<> unverify();
    void rebuild();
    void setBusy(bool busy);

    QString userId_;
    QString name_;
    std::optional<QString> myKey_;
    std::optional<QString> theirKey_;
    std::optional<QString> safetyNumber_;
    TrustLevel trust_ = TrustLevel::unknown;
    bool loading_ = true;
    bool busy_ = false;
    bool started_ = false;
    RecolourLater recolour_{this, [this] { rebuild(); }};
    QScrollArea* scroll_;
    QWidget* body_ = nullptr;
    Lifetime life_;
};

#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/async/subscription.h"

class Button;
class IconButton;
class QLabel;
class QVBoxLayout;
class Spinner;
class TextField;

// Sign-in, account creation, the reset mail and the anonymous entry. It never navigates: a
// successful sign-in changes the sign-in state and the gate swaps the view.
class AuthScreen : public QWidget {
    Q_OBJECT
public:
    explicit AuthScreen(QWidget* parent = nullptr);

    // The messages under the fields; empty when the text is valid.
    static QString validateName(const QString& text);
    static QString validateUsername(const QString& text);
    static QString validateEmail(const QString& text);
    static QString validatePassword(const QString& text);
    // The Spanish sentence for a sign-in refusal of the backend.
    static QString translate(const QString& message);

    bool signUpMode() const { return signUp_; }
    bool busy() const { return busy_; }
    void setSignUpMode(bool signUp);

protected:
    void changeEvent(QEvent* event) override;

private:
    bool validate();
    void setBusy(bool busy);
    void refreshNotice();
    QCoro::Task<> submit();
    QCoro::Task<> anonymous();
    QCoro::Task<> resetPassword();

    QLabel* subtitle_;
    QWidget* banner_;
    QLabel* bannerText_;
    IconButton* closeNotice_;
    TextField* name_;
    TextField* username_;
    TextField* email_;
    TextField* password_;
    Button* mainButton_;
    Spinner* spinner_;
    Button* switchMode_;
    Button* forgot_;
    Button* anonymous_;
    bool signUp_ = false;
    bool busy_ = false;
};

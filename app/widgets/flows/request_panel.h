#pragma once

#include <QCoroTask>
#include <QWidget>
#include <functional>

#include "app/models/chat_summary.h"
#include "platform/async/lifetime.h"

class Button;

// Shown in place of the composer while a chat is a contact request: someone who is not a contact
// wrote first and the user has not accepted yet.
class RequestPanel : public QWidget {
    Q_OBJECT
public:
    RequestPanel(ChatSummary summary, std::function<void()> onAccepted, std::function<void()> onDeclined,
                 QWidget* parent = nullptr);

    bool busy() const { return busy_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void accept();
    void decline();
    void blockSender();
    // Runs one request with the buttons disabled; the callback only when it succeeded.
    void run(std::function<QCoro::Task<>()> action, std::function<void()> then);
    void setBusy(bool busy);

    ChatSummary summary_;
    std::function<void()> onAccepted_;
    std::function<void()> onDeclined_;
    bool busy_ = false;
    Button* block_;
    Button* decline_;
    Button* accept_;
    Lifetime life_;
};

#pragma once

#include <QString>
#include <QWidget>

// The signed-in user's home: the chat list and navigation. One per user id.
class HomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(QString userId, QWidget* parent = nullptr);
    const QString& userId() const { return userId_; }

private:
    QString userId_;
};

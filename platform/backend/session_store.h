#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

// Where the backend client keeps the serialised session between runs.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual QCoro::Task<> initialize() { co_return; }
    // The persisted session JSON, if any.
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    virtual QCoro::Task<> persist(QString sessionJson) = 0;
    virtual QCoro::Task<> remove() = 0;
};

// Keeps the session for this run only.
class MemorySessionStore : public SessionStore {
public:
    // A copy: QCoro moves from an lvalue handed to co_return.
    QCoro::Task<std::optional<QString>> read() override { co_return std::optional<QString>(value_); }
    QCoro::Task<> persist(QString sessionJson) override {
        value_ = std::move(sessionJson);
        co_return;
    }
    QCoro::Task<> remove() override {
        value_.reset();
        co_return;
    }

private:
    std::optional<QString> value_;
};

#pragma once

// Asks the gateway's health address every 100 ms on a thread of its own while a test attacks the
// gateway, and remembers every ask that got no answer within a second.

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUrl>
#include <atomic>
#include <thread>

namespace gateway_fixture {

class HealthWatch {
public:
    // Returns once the first ask is answered (or missed), so that even a short attack is watched.
    explicit HealthWatch(const QString& baseUrl) : url_(baseUrl) {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (!answersWithinASecond()) ++missed_;
                ++asked_;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        while (asked_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~HealthWatch() { finish(); }

    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int asked() const { return asked_; }
    int missed() const { return missed_; }

private:
    bool answersWithinASecond() const {
        QTcpSocket s;
        QElapsedTimer t;
        t.start();
        s.connectToHost(url_.host(), quint16(url_.port()));
        if (!s.waitForConnected(1000)) return false;
        s.write("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray got;
        while (!got.contains("\r\n\r\n")) {
            const int left = 1000 - int(t.elapsed());
            if (left <= 0 || !s.waitForReadyRead(left)) return false;
            got += s.readAll();
        }
        return got.startsWith("HTTP/1.1 200");
    }

    QUrl url_;
    std::thread thread_;
    std::atomic_bool stop_{false};
    std::atomic_int asked_{0};
    std::atomic_int missed_{0};
};

}  // namespace gateway_fixture

#pragma once

#include <QByteArray>
#include <memory>

namespace signal_protocol {

// Two parties with a live session, held by the library's calls alone over plain in-memory maps:
// the yardstick that the cipher benchmark holds SignalProtocol and its store against.
class BareSessionPair {
public:
    BareSessionPair();
    ~BareSessionPair();
    BareSessionPair(const BareSessionPair&) = delete;
    BareSessionPair& operator=(const BareSessionPair&) = delete;

    // The first party seals; the second opens (ordinary messages once the session is answered).
    QByteArray seal(const QByteArray& plain);
    QByteArray open(const QByteArray& message);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace signal_protocol

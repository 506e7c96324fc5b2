#pragma once
// The receiving devices of the sending tests.
#include <QCryptographicHash>

#include "tests/peer/peer_process.h"

namespace send_peer {
inline QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
using Peer = PeerProcess;
}  // namespace send_peer

#pragma once

#include <QList>

#include "app/models/sticker.h"

// The user's sticker packs and recently used stickers. The loading and the packs' screens come
// with the sticker screens; sign-out needs only the reset.
class StickerService {
public:
    static StickerService& instance();
    StickerService(const StickerService&) = delete;
    StickerService& operator=(const StickerService&) = delete;

    const QList<StickerPack>& packs() const { return packs_; }
    const QList<Sticker>& recent() const { return recent_; }
    bool loaded() const { return loaded_; }

    // Forgets packs and recent stickers and marks the service not loaded; notifies nobody.
    void reset();

private:
    StickerService() = default;

    QList<StickerPack> packs_;
    QList<Sticker> recent_;
    bool loaded_ = false;
};

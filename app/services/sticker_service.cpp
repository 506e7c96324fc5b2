/*
 * Keeps sticker state in one process-wide object that reset empties.
 */
#include "app/services/sticker_service.h"

StickerService& StickerService::instance() {
    static StickerService service;
    return service;
}

void StickerService::reset() {
    packs_.clear();
    recent_.clear();
    loaded_ = false;
}

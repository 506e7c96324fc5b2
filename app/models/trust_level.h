#pragma once

// How far a contact's key is trusted, in this order: not a contact; a contact without a
// recorded identity; the recorded identity equals the current one; it differs.
enum class TrustLevel { unknown, contact, verified, changed };

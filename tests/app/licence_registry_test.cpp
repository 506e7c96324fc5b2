#include "app/licence_registry.h"

#include <gtest/gtest.h>

namespace {

// An entry whose text file is not shipped would show an empty licence page.
TEST(LicenceRegistryTest, EveryBundledLicenceHasItsText) {
    registerBundledLicences();
    const auto& entries = LicenceRegistry::instance().entries();
    ASSERT_FALSE(entries.isEmpty());
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.packages.join(QStringLiteral(", ")).toStdString());
        EXPECT_GT(entry.text().size(), 100) << "no licence text";
    }
}

}  // namespace

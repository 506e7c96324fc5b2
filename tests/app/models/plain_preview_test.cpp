#include "app/models/plain_preview.h"

#include <gtest/gtest.h>

namespace {

TEST(PlainPreviewTest, MarkupIsRemoved) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"hola", "hola"},
        {"||sorpresa|| fin", "••• fin"},
        {"||dos\nlíneas||", "•••"},
        {"||||", "||||"},  // nothing between the pairs
        {"|||||", "•••"},
        {"**negrita** y __cursiva__ y ~~tachado~~", "negrita y cursiva y tachado"},
        {"**a** **b**", "a b"},  // shortest first, pairs do not overlap
        {"****", "****"},
        {"**sin cierre", "**sin cierre"},
        {"`código` y ``", "código y ``"},
        {"`a\nb`", "a b"},
        {"||**oculto**||", "•••"},  // spoilers go first
        {"**||dentro||**", "•••"},
        {"uno  \n \t dos\n\ntres", "uno dos tres"},
        {"sin  salto  ", "sin  salto  "},  // blanks without a line break stay
        {"a\r\nb", "a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plainPreview(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
    }
}

}  // namespace

/*
 * Lays out a static help page with a logo, a title and the command that builds and starts the
 * program with its settings. The child widgets are parented to the page and so are deleted with
 * it.
 */
#include "app/missing_config_app.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/common/velkaro_logo.h"

QString MissingConfigApp::buildCommand() {
    return QStringLiteral(
        "cmake -S . -B build -DVELKARO_ENV_FILE=env.json && cmake --build build -j && ./build/velkaro");
}

MissingConfigApp::MissingConfigApp(QWidget* parent) : QWidget(parent) {
    // The help page is the whole program, always in the light theme.
    VelkaroTheme::apply(VelkaroTheme::light());
    setProperty(VelkaroTheme::kFixedDarkProperty, false);
    setObjectName(QStringLiteral("missingConfig"));
    // A plain child widget doesn't paint its own background by default, so the parent would show
    // through.
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // Together with the equal stretch at the end, this keeps the content vertically centred.
    outer->addStretch(1);

    auto* logo = new VelkaroLogo(72, this);
    outer->addWidget(logo, 0, Qt::AlignHCenter);
    outer->addSpacing(16);

    auto* title = new QLabel(QStringLiteral("Falta configurar Supabase"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(VelkaroTheme::heading(3));
    title->setAlignment(Qt::AlignCenter);

    auto* text = new QLabel(
        QStringLiteral(
            "Crea un archivo env.json con SUPABASE_URL y SUPABASE_ANON_KEY y arranca la app con:\n\n") +
            buildCommand(),
        this);
    text->setObjectName(QStringLiteral("text"));
    // Stops Qt from guessing whether the text is markup, so the line breaks show as written.
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    // Without wrapping, the long command would force the page to be at least that wide.
    text->setWordWrap(true);
    // Lets the user copy the command.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setFont(VelkaroTheme::textFont(14));

    outer->addWidget(title);
    outer->addSpacing(12);
    outer->addWidget(text);
    outer->addStretch(1);
}

#include "app/missing_config_app.h"

#include <QLabel>
#include <QVBoxLayout>

QString MissingConfigApp::buildCommand() {
    return QStringLiteral(
        "cmake -S . -B build -DVELKARO_ENV_FILE=env.json && cmake --build build -j && ./build/velkaro");
}

MissingConfigApp::MissingConfigApp(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("missingConfig"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);

    auto* title = new QLabel(QStringLiteral("Falta configurar Supabase"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.4);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);

    auto* text = new QLabel(
        QStringLiteral("Crea un archivo env.json con SUPABASE_URL y SUPABASE_ANON_KEY y arranca la app con:\n\n") +
            buildCommand(),
        this);
    text->setObjectName(QStringLiteral("text"));
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);

    outer->addWidget(title);
    outer->addSpacing(12);
    outer->addWidget(text);
    outer->addStretch(1);
}

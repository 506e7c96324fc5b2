#include "app/screens/home_screen.h"

HomeScreen::HomeScreen(QString userId, QWidget* parent) : QWidget(parent), userId_(std::move(userId)) {
    setObjectName(QStringLiteral("homeScreen"));
}

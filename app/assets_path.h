#pragma once

#include <QString>

// Folder of the shipped assets: beside the app library in the program's data folder.
QString assetsDir();
QString assetPath(const QString& relative);

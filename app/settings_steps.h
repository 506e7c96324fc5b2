#pragma once

#include <QList>

#include "app/startup_step.h"

// The start-up steps that load the persisted settings and service states, in their fixed order;
// each service adds its own as it lands.
QList<StartupStep> settingsSteps();

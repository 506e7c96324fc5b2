#include "platform/async/notifier.h"

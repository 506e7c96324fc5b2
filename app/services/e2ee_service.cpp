#include "app/services/e2ee_service.h"

E2eeService& E2eeService::instance() {
    static E2eeService service;
    return service;
}

void E2eeService::clear() {
    ownership.set(std::nullopt);
}

// Inside the host: the services table and which instance the current call is made for.
#pragma once

#include "gauge_host.h"

namespace gauge_host {

void* panels_address();

// Marks the instance being served for as long as it lives.
struct serving_scope {
    explicit serving_scope(instance* gauge);
    ~serving_scope();
    serving_scope(const serving_scope&) = delete;
    serving_scope& operator=(const serving_scope&) = delete;
    instance* previous;
};

}  // namespace gauge_host

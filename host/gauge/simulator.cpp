// The simulator the gauges run on: the variable store, the key-event log with its answers, the call log.
#include <algorithm>

#include "gauge_host.h"

namespace gauge_host {

namespace {

simulator* innermost = nullptr;

}  // namespace

simulator::simulator() : previous_(innermost)
{
    innermost = this;
}

simulator::simulator(process_wide) {}

// Simulators close in any order: one closed beneath another leaves the chain of open ones intact.
simulator::~simulator()
{
    for (simulator** link = &innermost; *link != nullptr; link = &(*link)->previous_) {
        if (*link == this) {
            *link = previous_;
            return;
        }
    }
}

simulator& simulator::current()
{
    static simulator shared{process_wide{}};
    return innermost != nullptr ? *innermost : shared;
}

void simulator::set_variable(std::uint32_t token, double value)
{
    place(token) = value;
}

double simulator::variable(std::uint32_t token) const
{
    const auto found = variable_index_.find(token);
    return found == variable_index_.end() ? 0.0 : variables_[found->second];
}

double& simulator::place(std::uint32_t token)
{
    const auto [found, made] = variable_index_.try_emplace(token, variables_.size());
    if (made)
        variables_.push_back(0.0);
    return variables_[found->second];
}

const double* simulator::variable_slot(std::uint32_t token)
{
    return &place(token);
}

// The places stay: elements that found their variables at install keep reading the same ones.
void simulator::clear_variables()
{
    std::fill(variables_.begin(), variables_.end(), 0.0);
}

void simulator::trigger_key_event(std::uint32_t id, std::uint32_t value)
{
    const key_event& event = events_.emplace_back(key_event{id, value});
    if (answer_)
        answer_(*this, key_event{event});
}

void simulator::clear_logs()
{
    events_.clear();
    calls_.clear();
}

}  // namespace gauge_host

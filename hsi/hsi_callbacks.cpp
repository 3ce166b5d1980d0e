// The HSI's module variables, its service hooks and the value callbacks of its elements.
#include "hsi.h"
#include "sound.h"

// Indices into hsi_vars, in the order they are looked up.
enum hsi_var : std::size_t {
    hsi_course,
    hsi_heading,
    hsi_gs_gate,
    hsi_nav_gate,
    hsi_hdg_gate,
    hsi_bug,
    hsi_power,
    hsi_to_from,
    hsi_var_count,
};

constinit MODULE_VAR hsi_vars[hsi_var_count] = {
    //         token
    module_var(0x356),  // hsi_course
    module_var(0x51),   // hsi_heading
    module_var(0x2C),   // hsi_gs_gate
    module_var(0x31),   // hsi_nav_gate
    module_var(0x6A),   // hsi_hdg_gate
    module_var(0x6B),   // hsi_bug
    module_var(0x305),  // hsi_power
    module_var(0x355),  // hsi_to_from
};

constexpr FLOAT64 HSI_FULL_TURN = 360.0;
constexpr FLOAT64 HSI_WRAP_ABOVE = 359.0;
constexpr FLOAT64 HSI_GATE_OPEN = 1.0;
constexpr FLOAT64 HSI_GATE_CLOSED = 0.0;
constexpr FLOAT64 HSI_POWER_ON = 1.0;
constexpr FLOAT64 HSI_TO = 1.0;
constexpr FLOAT64 HSI_FROM = -1.0;

static FLOAT64 hsi_value(hsi_var var)
{
    return hsi_vars[var].var_value;
}

void gauge_pre_initialize()
{
    gauge_sound_bind();
}

void gauge_pre_update()
{
    gauge_refresh_vars(hsi_vars);
}

void gauge_pre_draw() {}

void gauge_pre_kill()
{
    gauge_sound_release();
}

// One test and at most one turn taken off: not a modulo, so angles outside 0..360 stay outside, and NaN passes.
static FLOAT64 hsi_relative_angle(FLOAT64 angle, FLOAT64 heading)
{
    FLOAT64 relative = (angle + HSI_FULL_TURN) - heading;
    if (relative > HSI_WRAP_ABOVE)
        return relative - HSI_FULL_TURN;
    return relative;
}

static FLOAT64 hsi_relative(hsi_var angle)
{
    return hsi_relative_angle(hsi_value(angle), hsi_value(hsi_heading));
}

static ELEMENT_SPRITE* hsi_sprite(PELEMENT_HEADER element)
{
    return reinterpret_cast<ELEMENT_SPRITE*>(element);
}

static ELEMENT_SLIDER* hsi_slider(PELEMENT_HEADER element)
{
    return reinterpret_cast<ELEMENT_SLIDER*>(element);
}

static ELEMENT_ICON* hsi_icon(PELEMENT_HEADER element)
{
    return reinterpret_cast<ELEMENT_ICON*>(element);
}

FLOAT64 GAUGE_STDCALL hsi_card_x(PELEMENT_HEADER element)
{
    return hsi_sprite(element)->source_var_x.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_card_y(PELEMENT_HEADER element)
{
    return hsi_sprite(element)->source_var_y.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_card_angle(PELEMENT_HEADER element)
{
    return hsi_sprite(element)->source_var_rotation.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_deviation_x(PELEMENT_HEADER element)
{
    return hsi_sprite(element)->source_var_x.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_deviation_y(PELEMENT_HEADER element)
{
    return hsi_sprite(element)->source_var_y.var_value;
}

// The sprite's rotation scale of -1 turns the bar with the course pointer.
FLOAT64 GAUGE_STDCALL hsi_deviation_angle(PELEMENT_HEADER /*element*/)
{
    return hsi_relative(hsi_course);
}

FLOAT64 GAUGE_STDCALL hsi_course_pointer_angle(PELEMENT_HEADER /*element*/)
{
    return hsi_relative(hsi_course);
}

FLOAT64 GAUGE_STDCALL hsi_heading_bug_angle(PELEMENT_HEADER /*element*/)
{
    return hsi_relative(hsi_bug);
}

// Hidden triangles keep turning, so they point the right way the moment they show.
FLOAT64 GAUGE_STDCALL hsi_to_arrow_angle(PELEMENT_HEADER element)
{
    FLOAT64 angle = hsi_relative(hsi_course);
    gauge_set_hidden(element, hsi_value(hsi_to_from) != HSI_TO);
    return angle;
}

FLOAT64 GAUGE_STDCALL hsi_from_arrow_angle(PELEMENT_HEADER element)
{
    FLOAT64 angle = hsi_relative(hsi_course);
    gauge_set_hidden(element, hsi_value(hsi_to_from) != HSI_FROM);
    return angle;
}

// Both axes of both pointers write the same bit by the same rule, so the host's call order does not matter.
static void hsi_gs_pointer_gate(PELEMENT_HEADER element)
{
    gauge_set_hidden(element, hsi_value(hsi_gs_gate) != HSI_GATE_OPEN);
}

FLOAT64 GAUGE_STDCALL hsi_gs_left_x(PELEMENT_HEADER element)
{
    hsi_gs_pointer_gate(element);
    return hsi_slider(element)->source_var_x.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_gs_left_y(PELEMENT_HEADER element)
{
    hsi_gs_pointer_gate(element);
    return hsi_slider(element)->source_var_y.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_gs_right_x(PELEMENT_HEADER element)
{
    hsi_gs_pointer_gate(element);
    return hsi_slider(element)->source_var_x.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_gs_right_y(PELEMENT_HEADER element)
{
    hsi_gs_pointer_gate(element);
    return hsi_slider(element)->source_var_y.var_value;
}

FLOAT64 GAUGE_STDCALL hsi_hdg_flag_frame(PELEMENT_HEADER element)
{
    bool heading_valid = hsi_value(hsi_power) == HSI_POWER_ON && hsi_value(hsi_hdg_gate) == HSI_GATE_OPEN;
    gauge_set_hidden(element, heading_valid);
    return hsi_icon(element)->source_var.var_value;
}

// Unlike the HDG gate, any NAV gate value but exactly 0 counts as a valid signal, NaN included.
FLOAT64 GAUGE_STDCALL hsi_nav_flag_frame(PELEMENT_HEADER element)
{
    bool nav_valid = hsi_value(hsi_power) == HSI_POWER_ON && hsi_value(hsi_nav_gate) != HSI_GATE_CLOSED;
    gauge_set_hidden(element, nav_valid);
    return hsi_icon(element)->source_var.var_value;
}

// The fuel selector through the host: clicks and their key events, the first-draw reset, the shared position.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace gauge_host;

namespace {

// Each event is named for the position the lever arrives at: going from 0 to 1 sends
// TO_POSITION_1.
constexpr std::uint32_t TO_POSITION_0 = events::FUEL_TO_POSITION_0;
constexpr std::uint32_t TO_POSITION_1 = events::FUEL_TO_POSITION_1;
// Place in the element chain, where 0 is the face.
constexpr std::size_t LEVER = 1;

// GoogleTest builds a new fixture for each test. Members are made in the order written, so the
// simulator exists before the module is loaded and is still there when the module is unloaded;
// keep sim first.
class FuelSelector : public ::testing::Test {
protected:
    test_support::test_simulator sim;
    module tankvalve{test_support::dist_module("tankvalve")};
};

// Runs a whole frame before reading, so the value is up to date. That frame counts as a draw: on a
// freshly loaded module the first call also sets off the first-draw reset.
double lever_frame(instance& gauge)
{
    gauge.frame();
    return gauge[LEVER].value[0];
}

TEST_F(FuelSelector, ClicksAlternateThePositionAndSendTheEventOfTheNewPosition)
{
    instance gauge(tankvalve);
    // This frame gets the first draw out of the way, so the clicks below are not undone by it.
    EXPECT_EQ(lever_frame(gauge), 0.0);
    EXPECT_TRUE(simulator::current().key_events().empty());

    const std::uint32_t expected[] = {TO_POSITION_1, TO_POSITION_0, TO_POSITION_1, TO_POSITION_0, TO_POSITION_1};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(gauge.click(10, 10), 1);
        // An ASSERT, because back() on an empty list is undefined. The exact count also shows that
        // each click sends one event and the frames between them send none.
        ASSERT_EQ(simulator::current().key_events().size(), i + 1);
        EXPECT_EQ(simulator::current().key_events().back(), (key_event{expected[i], 0})) << "click " << i + 1;
        EXPECT_EQ(lever_frame(gauge), expected[i] == TO_POSITION_1 ? 1.0 : 0.0) << "click " << i + 1;
    }
}

TEST_F(FuelSelector, ClickBeforeTheFirstDrawIsUndoneByItWithoutAnEvent)
{
    instance gauge(tankvalve);
    // Updates without drawing, so the first draw is still to come when the click arrives.
    gauge.update();
    gauge.click(5, 5);
    gauge.update();
    // Before any draw the click does take effect: the lever shows 1 and one event has been sent.
    EXPECT_EQ(gauge[LEVER].value[0], 1.0);
    ASSERT_EQ(simulator::current().key_events().size(), 1u);

    gauge.draw();
    // Back at 0, and the count below is still the one event from the click, so the reset itself is
    // silent.
    EXPECT_EQ(lever_frame(gauge), 0.0);
    EXPECT_EQ(simulator::current().key_events().size(), 1u);
}

TEST_F(FuelSelector, LaterDrawsAndANewInstanceKeepThePosition)
{
    {
        instance first(tankvalve);
        // Takes the first-draw reset before the click, so the click's position lasts.
        first.frame();
        first.click(0, 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(lever_frame(first), 1.0);
    }
    // The first instance is gone by now. The position belongs to the loaded module, and so does
    // the knowledge that the first draw is over: the new instance's own first draw resets nothing.
    instance second(tankvalve);
    EXPECT_EQ(lever_frame(second), 1.0);
}

TEST_F(FuelSelector, TwoInstancesShareOnePosition)
{
    instance left(tankvalve);
    instance right(tankvalve);
    // Both gauges draw once before any click, so neither can bring a reset in later.
    left.frame();
    right.frame();

    left.click(3, 3);
    EXPECT_EQ(lever_frame(left), 1.0);
    EXPECT_EQ(lever_frame(right), 1.0);

    // This is the right gauge's first click, yet it sends TO_POSITION_0, because it starts from
    // the 1 that the left gauge's click set. With positions of their own it would send
    // TO_POSITION_1.
    right.click(3, 3);
    ASSERT_EQ(simulator::current().key_events().size(), 2u);
    EXPECT_EQ(simulator::current().key_events()[1], (key_event{TO_POSITION_0, 0}));
    EXPECT_EQ(lever_frame(left), 0.0);
}

TEST_F(FuelSelector, OnlyALeftClickInsideTheBoxReachesTheLever)
{
    instance gauge(tankvalve);
    gauge.frame();
    struct miss {
        int x, y;
        std::uint32_t flags;
    };
    // The box is 23 by 38 from the corner, so x runs from 0 to 22 and y from 0 to 37. Column 23
    // and row 38 are the first outside it; 24 and 39 are still on the 25 by 40 face but miss the
    // lever. The last five are inside with flags other than a single left click.
    const miss misses[] = {
        {23, 10, MOUSE_LEFTSINGLE}, {24, 10, MOUSE_LEFTSINGLE}, {10, 38, MOUSE_LEFTSINGLE},
        {10, 39, MOUSE_LEFTSINGLE}, {24, 39, MOUSE_LEFTSINGLE}, {-1, 0, MOUSE_LEFTSINGLE},
        {10, 10, MOUSE_RIGHTSINGLE}, {10, 10, MOUSE_MIDDLESINGLE}, {10, 10, MOUSE_LEFTRELEASE},
        {10, 10, MOUSE_LEFTDRAG}, {10, 10, MOUSE_MOVE},
    };
    for (const miss& m : misses) {
        EXPECT_EQ(gauge.click(m.x, m.y, m.flags), 0) << m.x << "," << m.y << " flags " << std::hex << m.flags;
        EXPECT_EQ(lever_frame(gauge), 0.0);
    }
    EXPECT_TRUE(simulator::current().key_events().empty());

    // The four corners of the box, the last points that still count. Each sends its own event,
    // which makes four.
    for (auto [x, y] : {std::pair{0, 0}, {22, 0}, {0, 37}, {22, 37}})
        EXPECT_EQ(gauge.click(x, y), 1) << x << "," << y;
    EXPECT_EQ(simulator::current().key_events().size(), 4u);
}

TEST_F(FuelSelector, ShowsOnlyTheTwoFramesItHoldsBitmapsFor)
{
    instance gauge(tankvalve);
    const element& lever = gauge[LEVER];
    // There are three bitmap slots, matching the record's frame count of 3, but the module holds
    // pictures only for the first two, so the lever must never reach frame 2.
    ASSERT_EQ(lever.bitmaps.size(), 3u);
    EXPECT_NE(lever.bitmaps[0], nullptr);
    EXPECT_NE(lever.bitmaps[1], nullptr);
    EXPECT_EQ(lever.bitmaps[2], nullptr);
    // Each pass reads the frame before clicking, so four passes cover both positions twice.
    for (int click = 0; click < 4; ++click) {
        const double frame = lever_frame(gauge);
        EXPECT_TRUE(frame == 0.0 || frame == 1.0) << frame;
        EXPECT_FALSE(lever.hidden());
        gauge.click(1, 1);
    }
}

TEST_F(FuelSelector, RecordsAsLoaded)
{
    const test_support::chain_row chain[] = {
        // name   type                       id      x  y  ofs   image_flags
        {"face",  ELEMENT_TYPE_STATIC_IMAGE, 0x100,  0, 0, 0, 0, 0x83},
        {"lever", ELEMENT_TYPE_ICON,         0x1100, 0, 0, 0, 0, 0x83},
    };
    const std::vector<std::byte*> records = test_support::expect_chain(tankvalve, chain);
    // Must hold before records is indexed below.
    ASSERT_EQ(records.size(), std::size(chain));
    namespace ic = offsets::icon;
    EXPECT_EQ(peek<std::uint32_t>(records[LEVER], ic::ICON_MODE), 3u);
    EXPECT_EQ(peek<std::int32_t>(records[LEVER], ic::FRAME_COUNT), 3);
    EXPECT_TRUE(tankvalve.contains(address(peek<std::uint32_t>(records[LEVER], ic::UPDATE_CALLBACK))));
    // The pairs are offset and length of the fields that may hold something; -1 means that no byte
    // outside them is nonzero. A new field in the lever's record has to be added here.
    EXPECT_EQ(test_support::first_unnamed_nonzero(records[LEVER], ic::SIZE,
                                                  {{0, offsets::element::HEADER_SIZE}, {ic::ICON_MODE, 4},
                                                   {ic::FRAME_COUNT, 4}, {ic::UPDATE_CALLBACK, 4}}),
              -1)
        << "a field the lever does not name";
    EXPECT_EQ(test_support::first_unnamed_nonzero(records[0], offsets::static_image::SIZE,
                                                  {{0, offsets::element::HEADER_SIZE}}),
              -1)
        << "a field the face does not name";

    // Only the second row is a click area. It is two pixels narrower and two lower than the 25 by
    // 40 face, which is what the misses in the click test rely on.
    const test_support::mouse_row mouse[] = {
        // type x  y  w   h   cursor flags             callback
        {1,     0, 0, 0,  0,  -1,    0,                false},
        {2,     0, 0, 23, 38, 5,     MOUSE_LEFTSINGLE, true},
        {3,     0, 0, 0,  0,  -1,    0,                false},
        {0,     0, 0, 0,  0,  -1,    0,                false},
    };
    test_support::expect_mouse_list(tankvalve, mouse);

    // The lever's pictures are numbered up from its resource id, 0x1100 for frame 0 and 0x1101 for
    // frame 1. There is no 0x1102, in keeping with the empty third slot.
    const test_support::bitmap_row bitmaps[] = {
        // id    width height depth
        {0x100,  25,   40,    24},
        {0x1100, 25,   40,    24},
        {0x1101, 25,   40,    24},
    };
    test_support::expect_bitmaps(tankvalve, bitmaps);
}

}  // namespace

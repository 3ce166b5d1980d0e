// The fuel selector through the host: clicks and their key events, the first-draw reset, the shared position.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace gauge_host;

namespace {

constexpr std::uint32_t TO_POSITION_0 = 0x101A5;
constexpr std::uint32_t TO_POSITION_1 = 0x101A6;
constexpr std::size_t LEVER = 1;

class FuelSelector : public ::testing::Test {
protected:
    void SetUp() override
    {
        simulator::current().clear_logs();
        simulator::current().clear_variables();
    }
    module tankvalve{test_support::dist_module("tankvalve")};
};

double lever_frame(instance& gauge)
{
    gauge.frame();
    return gauge[LEVER].value[0];
}

TEST_F(FuelSelector, ClicksAlternateThePositionAndSendTheEventOfTheNewPosition)
{
    instance gauge(tankvalve);
    EXPECT_EQ(lever_frame(gauge), 0.0);
    EXPECT_TRUE(simulator::current().key_events().empty());

    const std::uint32_t expected[] = {TO_POSITION_1, TO_POSITION_0, TO_POSITION_1, TO_POSITION_0, TO_POSITION_1};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(gauge.click(10, 10), 1);
        ASSERT_EQ(simulator::current().key_events().size(), i + 1);
        EXPECT_EQ(simulator::current().key_events().back(), (key_event{expected[i], 0})) << "click " << i + 1;
        EXPECT_EQ(lever_frame(gauge), expected[i] == TO_POSITION_1 ? 1.0 : 0.0) << "click " << i + 1;
    }
}

TEST_F(FuelSelector, ClickBeforeTheFirstDrawIsUndoneByItWithoutAnEvent)
{
    instance gauge(tankvalve);
    gauge.update();
    gauge.click(5, 5);
    gauge.update();
    EXPECT_EQ(gauge[LEVER].value[0], 1.0);
    ASSERT_EQ(simulator::current().key_events().size(), 1u);

    gauge.draw();
    EXPECT_EQ(lever_frame(gauge), 0.0);
    EXPECT_EQ(simulator::current().key_events().size(), 1u);
}

TEST_F(FuelSelector, LaterDrawsAndANewInstanceKeepThePosition)
{
    {
        instance first(tankvalve);
        first.frame();
        first.click(0, 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(lever_frame(first), 1.0);
    }
    instance second(tankvalve);
    EXPECT_EQ(lever_frame(second), 1.0);
}

TEST_F(FuelSelector, TwoInstancesShareOnePosition)
{
    instance left(tankvalve);
    instance right(tankvalve);
    left.frame();
    right.frame();

    left.click(3, 3);
    EXPECT_EQ(lever_frame(left), 1.0);
    EXPECT_EQ(lever_frame(right), 1.0);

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

    for (auto [x, y] : {std::pair{0, 0}, {22, 0}, {0, 37}, {22, 37}})
        EXPECT_EQ(gauge.click(x, y), 1) << x << "," << y;
    EXPECT_EQ(simulator::current().key_events().size(), 4u);
}

TEST_F(FuelSelector, ShowsOnlyTheTwoFramesItHoldsBitmapsFor)
{
    instance gauge(tankvalve);
    const element& lever = gauge[LEVER];
    ASSERT_EQ(lever.bitmaps.size(), 3u);
    EXPECT_NE(lever.bitmaps[0], nullptr);
    EXPECT_NE(lever.bitmaps[1], nullptr);
    EXPECT_EQ(lever.bitmaps[2], nullptr);
    for (int click = 0; click < 4; ++click) {
        const double frame = lever_frame(gauge);
        EXPECT_TRUE(frame == 0.0 || frame == 1.0) << frame;
        EXPECT_FALSE(lever.hidden());
        gauge.click(1, 1);
    }
}

}  // namespace

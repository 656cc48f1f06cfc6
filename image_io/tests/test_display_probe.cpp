#include <gtest/gtest.h>

#include "image_io/display_probe.hpp"
#include "image_io/tests/display_environment.hpp"

using image_io::display_available;
using image_io::testing::DisplayEnvironment;

namespace {

// A display number that no X server here listens on.
constexpr const char* kNoServer = ":7391";

}  // namespace

TEST(DisplayProbe, NoXDisplay) {
    for (const char* display : {static_cast<const char*>(nullptr), "", kNoServer}) {
        for (const char* platform : {static_cast<const char*>(nullptr), "", "xcb", "XCB:dpi=96",
                                     "wayland", "wayland;xcb", "eglfs", "linuxfb", "vnc", "nosuch"}) {
            DisplayEnvironment env(display, platform);
            EXPECT_FALSE(display_available())
                << "DISPLAY=" << (display ? display : "(unset)")
                << " QT_QPA_PLATFORM=" << (platform ? platform : "(unset)");
        }
    }
}

TEST(DisplayProbe, PlatformsWithoutADisplay) {
    for (const char* platform : {"offscreen", "minimal", "Offscreen", "offscreen:fontconfig",
                                 "xcb;offscreen", "wayland;minimal", ";offscreen"}) {
        DisplayEnvironment env(nullptr, platform);
        EXPECT_TRUE(display_available()) << "QT_QPA_PLATFORM=" << platform;
    }
    // A platform that might abort is never passed over for a later one.
    DisplayEnvironment env(nullptr, "eglfs;offscreen");
    EXPECT_FALSE(display_available());
}

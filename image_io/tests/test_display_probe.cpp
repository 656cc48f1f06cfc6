#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "image_io/display_probe.hpp"

namespace {

// Sets (or, given nullptr, unsets) the variables the probe reads, restoring
// the previous values afterwards.
class DisplayEnvironment {
public:
    DisplayEnvironment(const char* display, const char* platform) {
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM"}) {
            const char* old = std::getenv(name);
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        }
        assign("DISPLAY", display);
        assign("QT_QPA_PLATFORM", platform);
    }
    ~DisplayEnvironment() {
        assign("DISPLAY", saved_[0] ? saved_[0]->c_str() : nullptr);
        assign("QT_QPA_PLATFORM", saved_[1] ? saved_[1]->c_str() : nullptr);
    }

private:
    static void assign(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::optional<std::string>> saved_;
};

// A display number that no X server here listens on.
constexpr const char* kNoServer = ":7391";

}  // namespace

TEST(DisplayProbe, NoXDisplay) {
    for (const char* display : {static_cast<const char*>(nullptr), "", kNoServer}) {
        for (const char* platform : {static_cast<const char*>(nullptr), "", "xcb", "XCB:dpi=96",
                                     "wayland", "wayland;xcb", "eglfs", "linuxfb", "vnc", "nosuch"}) {
            DisplayEnvironment env(display, platform);
            EXPECT_FALSE(image_io::display_available())
                << "DISPLAY=" << (display ? display : "(unset)")
                << " QT_QPA_PLATFORM=" << (platform ? platform : "(unset)");
        }
    }
}

TEST(DisplayProbe, PlatformsWithoutADisplay) {
    for (const char* platform : {"offscreen", "minimal", "Offscreen", "offscreen:fontconfig",
                                 "xcb;offscreen", "wayland;minimal", ";offscreen"}) {
        DisplayEnvironment env(nullptr, platform);
        EXPECT_TRUE(image_io::display_available()) << "QT_QPA_PLATFORM=" << platform;
    }
    // A platform that might abort is never passed over for a later one.
    DisplayEnvironment env(nullptr, "eglfs;offscreen");
    EXPECT_FALSE(image_io::display_available());
}

// Test helper: the environment variables that decide whether a display opens.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace image_io::testing {

// Sets (or, given nullptr, unsets) DISPLAY and QT_QPA_PLATFORM for its
// lifetime, restoring the previous values afterwards.
class DisplayEnvironment {
public:
    DisplayEnvironment(const char* display, const char* platform)
        : display_(saved("DISPLAY")), platform_(saved("QT_QPA_PLATFORM")) {
        assign("DISPLAY", display);
        assign("QT_QPA_PLATFORM", platform);
    }
    ~DisplayEnvironment() {
        assign("DISPLAY", display_ ? display_->c_str() : nullptr);
        assign("QT_QPA_PLATFORM", platform_ ? platform_->c_str() : nullptr);
    }
    DisplayEnvironment(const DisplayEnvironment&) = delete;
    DisplayEnvironment& operator=(const DisplayEnvironment&) = delete;

private:
    static std::optional<std::string> saved(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void assign(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> display_;
    std::optional<std::string> platform_;
};

}  // namespace image_io::testing

// The reports of the epoch's shortcut checks (ssr_filter/kx_shortcuts.h)
// collected while an object lives, the checks on; the handler and setting
// before it are restored with it. One at a time.
#pragma once

#include <string>
#include <vector>

#include "ssr_filter/kx_shortcuts.h"

namespace obsgen_testing {

class ShortcutReports {
public:
    ShortcutReports() {
        current() = this;
        KXShortcutsSetVerifying(1);
        previous_ = KXShortcutsSetFailureHandler([](const char* r) { current()->got.push_back(r); });
    }
    ~ShortcutReports() {
        KXShortcutsSetFailureHandler(previous_);
        KXShortcutsSetVerifying(verifying_);
        current() = nullptr;
    }
    ShortcutReports(const ShortcutReports&) = delete;
    ShortcutReports& operator=(const ShortcutReports&) = delete;

    std::vector<std::string> got;

private:
    static ShortcutReports*& current() {
        static ShortcutReports* c = nullptr;
        return c;
    }
    int verifying_ = KXShortcutsVerifying();
    KXShortcutsFailureHandler previous_ = nullptr;
};

}  // namespace obsgen_testing

// What the running program's cloud tests share: the user's browser.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quillo_test {

// The user's browser: it follows the sign-in page to its redirect and hands
// that link to a second launch of the program, as the desktop would.
inline std::filesystem::path write_cloud_browser(const std::filesystem::path& dir) {
    const auto script = dir / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "loc=$(/usr/bin/curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                          << "exec " << QUILLO_BIN_DIR << "/quillo \"$loc\"\n";
    ::chmod(script.c_str(), 0755);
    return script;
}

}  // namespace quillo_test

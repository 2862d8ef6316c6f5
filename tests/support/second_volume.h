// A folder on another volume than a given one, for the tests of moves that
// cannot cross devices. As root (as in CI) it is a small tmpfs this object
// mounts and unmounts; otherwise /dev/shm when that is another volume.
// When neither can be had, `missing()` says why, for QUILLO_NEED_FIXTURES.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quillo_test {

class SecondVolume {
public:
    explicit SecondVolume(const std::filesystem::path& other_than) {
        namespace fs = std::filesystem;
        struct stat here {};
        if (::stat(other_than.c_str(), &here) != 0) {
            missing_ = "cannot stat " + other_than.string();
            return;
        }
        std::string why_not_mounted = "not root: no tmpfs of our own";
        if (::geteuid() == 0) {
            std::error_code ec;
            std::string tmpl = (fs::temp_directory_path(ec) / "quillo-volume-XXXXXX").string();
            if (::mkdtemp(tmpl.data()) != nullptr) {
                if (::mount("tmpfs", tmpl.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") == 0) {
                    mount_point_ = tmpl;
                    path_ = mount_point_ / "vol";
                    fs::create_directories(path_, ec);
                    if (!ec && differs(here)) return;
                    why_not_mounted = "the mounted tmpfs is no other volume";
                } else {
                    why_not_mounted = std::string("mount tmpfs: ") + std::strerror(errno);
                    ::rmdir(tmpl.c_str());
                }
            }
        }
        unmount();
        // /dev/shm, when it is another volume.
        const fs::path shm = fs::path("/dev/shm") / ("quillo-volume-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::error_code ec;
        fs::create_directories(shm, ec);
        path_ = shm;
        shm_ = !ec;
        if (shm_ && differs(here)) return;
        missing_ = "no second volume: " + why_not_mounted + ", and /dev/shm shares the device of " +
                   other_than.string();
    }
    ~SecondVolume() {
        std::error_code ec;
        if (shm_) std::filesystem::remove_all(path_, ec);
        unmount();
    }
    SecondVolume(const SecondVolume&) = delete;
    SecondVolume& operator=(const SecondVolume&) = delete;

    const std::optional<std::string>& missing() const { return missing_; }
    const std::filesystem::path& path() const { return path_; }

private:
    bool differs(const struct stat& here) const {
        struct stat there {};
        return ::stat(path_.c_str(), &there) == 0 && there.st_dev != here.st_dev;
    }
    void unmount() {
        if (mount_point_.empty()) return;
        ::umount2(mount_point_.c_str(), MNT_DETACH);
        ::rmdir(mount_point_.c_str());
        mount_point_.clear();
    }

    std::filesystem::path mount_point_;
    std::filesystem::path path_;
    bool shm_ = false;
    std::optional<std::string> missing_;
};

}  // namespace quillo_test

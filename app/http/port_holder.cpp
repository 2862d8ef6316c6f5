/*
 * Finds the process behind a listening port in two steps: the kernel's socket tables give inodes,
 * then the descriptor links of the running processes are compared with them. Whatever cannot be
 * read is skipped, so an empty answer may also mean that the holder was not visible.
 */
#include "app/http/port_holder.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace quillo_tauri::server {

namespace fs = std::filesystem;

namespace {

// Inodes of sockets listening on `port` in one /proc/net/tcp-style table.
void listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::string>& out) {
    // A table that cannot be opened yields no lines and adds nothing, as when IPv6 is absent.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // TCP_LISTEN
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned long p = 0;
        try {
            // The port is the hexadecimal text after the last colon: "0100007F:0F6B" gives 0x0F6B,
            // which is 3947.
            p = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (...) {
            continue;
        }
        if (p == port && inode != "0") out.insert(inode);
    }
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::optional<PortHolder> find_port_holder(std::uint16_t port, const fs::path& proc_root) {
    std::set<std::string> inodes;
    listening_inodes(proc_root / "net" / "tcp", port, inodes);
    listening_inodes(proc_root / "net" / "tcp6", port, inodes);
    // Nobody listens, so the walk over all processes is spared.
    if (inodes.empty()) return std::nullopt;
    std::set<std::string> wanted;
    for (const auto& i : inodes) wanted.insert("socket:[" + i + "]");

    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string pid = it->path().filename().string();
        if (!all_digits(pid)) continue;
        // Kept apart from `ec`: an unreadable fd directory ends this process's turn, not the outer
        // walk.
        std::error_code fd_ec;
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            fs::path target = fs::read_symlink(fd->path(), link_ec);
            // A descriptor may close between listing and reading; its failed link is passed over.
            if (link_ec || !wanted.contains(target.string())) continue;
            PortHolder h;
            h.pid = std::stoi(pid);
            std::ifstream comm(it->path() / "comm");
            std::getline(comm, h.name);
            if (h.name.empty()) h.name = "unknown";
            // When several processes share the socket, the first one in directory order is
            // reported.
            return h;
        }
    }
    return std::nullopt;
}

}  // namespace quillo_tauri::server

#include "platform/loopback_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace nuvrel::platform {
namespace {

// An address as the kernel prints it: the 32-bit value in memory order, then the port.
std::string table_entry(in_addr_t address, std::uint16_t port) {
    return fmt::format("{:08X}:{:04X}", address, port);
}

// 127.0.0.1 as the kernel prints it: the address in host byte order on little-endian machines.
std::string loopback_entry(std::uint16_t port) {
    return table_entry(htonl(INADDR_LOOPBACK), port);
}

constexpr std::string_view kTimeWaitState = "06";

// One end of a connection as the kernel lists it.
struct PeerSocket {
    uid_t uid = 0;
    ino_t inode = 0;  // 0: none given
};

// The owner and inode of the row `local` -> `remote`; nothing when there is none. A socket in
// TIME_WAIT belongs to nobody any more (the kernel shows uid 0), so it never answers.
std::expected<PeerSocket, std::string> socket_in_table(const std::filesystem::path& table, const std::string& local,
                                                       const std::string& remote, bool live_only) {
    std::ifstream in(table);
    if (!in) return std::unexpected(fmt::format("cannot read {}", table.string()));
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream row(line);
        std::string sl, loc, rem, st, queues, timer, retransmit, uid, timeout;
        if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retransmit >> uid)) continue;
        if (loc != local || rem != remote) continue;
        if (live_only && st == kTimeWaitState) continue;
        PeerSocket found;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), found.uid);
        if (ec != std::errc{} || end != uid.data() + uid.size()) break;
        if (!(row >> timeout >> found.inode)) found.inode = 0;
        return found;
    }
    return std::unexpected(std::string());
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

enum class DiagAnswer { Found, Missing, Unavailable };

// One SOCK_DIAG_BY_FAMILY request naming the socket exactly: the kernel looks it up in its hash
// instead of listing every socket. Unavailable when this kernel or sandbox does not answer.
DiagAnswer socket_by_diag(const sockaddr_in& local, const sockaddr_in& remote, PeerSocket& found) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return DiagAnswer::Unavailable;
    DiagRequest req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.header.nlmsg_seq = 1;
    req.request.sdiag_family = AF_INET;
    req.request.sdiag_protocol = IPPROTO_TCP;
    req.request.idiag_states = ~0u;
    req.request.id.idiag_sport = local.sin_port;
    req.request.id.idiag_dport = remote.sin_port;
    req.request.id.idiag_src[0] = local.sin_addr.s_addr;
    req.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    req.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    alignas(nlmsghdr) char buf[8192];
    ssize_t got = -1;
    if (sent == static_cast<ssize_t>(sizeof req)) {
        do {
            got = ::recv(fd, buf, sizeof buf, 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagAnswer::Unavailable;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(got))) return DiagAnswer::Unavailable;
    if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::Unavailable;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return e->error == -ENOENT ? DiagAnswer::Missing : DiagAnswer::Unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return DiagAnswer::Unavailable;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != local.sin_port || m->id.idiag_dport != remote.sin_port ||
        m->id.idiag_src[0] != local.sin_addr.s_addr || m->id.idiag_dst[0] != remote.sin_addr.s_addr)
        return DiagAnswer::Unavailable;
    // Connections being set up or gone carry no owner (the kernel reports uid 0 for them).
    if (m->idiag_state != TCP_ESTABLISHED && m->idiag_state != TCP_FIN_WAIT1 && m->idiag_state != TCP_FIN_WAIT2 &&
        m->idiag_state != TCP_CLOSE_WAIT && m->idiag_state != TCP_CLOSING && m->idiag_state != TCP_LAST_ACK)
        return DiagAnswer::Missing;
    found.uid = m->idiag_uid;
    found.inode = m->idiag_inode;
    return DiagAnswer::Found;
}

// The far end of the connected IPv4 socket `fd`.
std::expected<PeerSocket, std::string> peer_socket(int fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return std::unexpected(fmt::format("not a connected socket: {}", std::strerror(errno)));
    if (mine.sin_family != AF_INET || theirs.sin_family != AF_INET)
        return std::unexpected(std::string("not an IPv4 connection"));
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &theirs.sin_addr, address, sizeof address);
    const std::string shown = fmt::format("{}:{}", address, ntohs(theirs.sin_port));
    // The far end's own socket: bound where our peer is, connected to where we are.
    PeerSocket found;
    switch (socket_by_diag(theirs, mine, found)) {
        case DiagAnswer::Found:
            return found;
        case DiagAnswer::Missing:
            return std::unexpected(fmt::format("no live socket at {} on this machine", shown));
        case DiagAnswer::Unavailable:
            break;
    }
    auto in_table = socket_in_table("/proc/net/tcp", table_entry(theirs.sin_addr.s_addr, ntohs(theirs.sin_port)),
                                    table_entry(mine.sin_addr.s_addr, ntohs(mine.sin_port)), true);
    if (in_table || !in_table.error().empty()) return in_table;
    return std::unexpected(fmt::format("no live socket at {} on this machine", shown));
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether process `pid` holds an open descriptor that reads `wanted` ("socket:[inode]").
bool holds_socket(const std::string& pid, std::string_view wanted) {
    const int dir_fd = ::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return false;
    }
    bool found = false;
    char link[64];
    while (const dirent* e = ::readdir(dir)) {
        const ssize_t n = ::readlinkat(dir_fd, e->d_name, link, sizeof link);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The program's file name, or its short name when its file cannot be read.
std::string program_of(const std::string& pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec && !exe.filename().empty()) return exe.filename().string();
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::expected<uid_t, std::string> loopback_peer_owner(std::uint16_t server_port, std::uint16_t client_port,
                                                      const std::filesystem::path& table) {
    auto found = socket_in_table(table, loopback_entry(server_port), loopback_entry(client_port), false);
    if (found) return found->uid;
    if (!found.error().empty()) return std::unexpected(std::move(found).error());
    return std::unexpected(
        fmt::format("no connection 127.0.0.1:{} to 127.0.0.1:{} in {}", server_port, client_port, table.string()));
}

std::expected<uid_t, std::string> connection_peer_owner(int fd) {
    auto found = peer_socket(fd);
    if (!found) return std::unexpected(std::move(found).error());
    return found->uid;
}

std::optional<PeerProcess> connection_peer_process(int fd) {
    const auto peer = peer_socket(fd);
    if (!peer || peer->inode == 0) return std::nullopt;
    const std::string wanted = fmt::format("socket:[{}]", peer->inode);
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        struct stat st {};
        // Only the socket owner's processes can hold it, and only theirs are searched.
        if (!all_digits(pid) || ::stat(it->path().c_str(), &st) != 0 || st.st_uid != peer->uid) continue;
        if (!holds_socket(pid, wanted)) continue;
        PeerProcess found;
        std::from_chars(pid.data(), pid.data() + pid.size(), found.pid);
        found.program = program_of(pid);
        return found;
    }
    return std::nullopt;
}

}  // namespace nuvrel::platform

#include "platform/file_lock.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/sha256.h"

namespace velmo::platform {
namespace {

std::atomic<LockOpenedHook> g_opened_hook{nullptr};

void opened(int folder_fd, const char* name) {
    if (LockOpenedHook hook = g_opened_hook.load()) hook(folder_fd, name);
}

// 0 once the lock is taken, else the errno of the refusal.
int lock_exclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Whether the name (links followed, as by the open) still leads to the open
// descriptor's file.
bool still_named(int fd, int folder_fd, const char* name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, name, &named, 0) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The abstract address of a name: a NUL, then the name's bytes (no
// terminator; the length says where it ends).
struct AbstractAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

AbstractAddress abstract_address(std::string_view name) {
    AbstractAddress out;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return out;
}

enum class NameOwner { this_user, other_user, nobody, unknown };

// Who holds the abstract name for stream sockets, asked of the kernel's
// socket diagnostics (the owner of every Unix-domain socket of this network
// namespace). Abstract names are kept apart per socket type: anyone may bind
// the same name with a datagram or seqpacket socket beside a stream socket,
// so only stream sockets are looked at. As this program never listens on the
// name, one stream socket at most holds it.
NameOwner abstract_name_owner(std::string_view name) {
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return NameOwner::unknown;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        return NameOwner::unknown;
    }
    // As reported: a NUL, then the name.
    std::string wanted(1, '\0');
    wanted.append(name);
    NameOwner owner = NameOwner::nobody;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t got = ::recv(diag.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return NameOwner::unknown;
        int left = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) return owner;
            if (message->nlmsg_type == NLMSG_ERROR) return NameOwner::unknown;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                continue;
            }
            auto* socket = static_cast<unix_diag_msg*>(NLMSG_DATA(message));
            if (socket->udiag_type != SOCK_STREAM) continue;
            int attributes_left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            bool named = false;
            std::optional<std::uint32_t> uid;
            for (auto* attribute = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(attribute, attributes_left);
                 attribute = RTA_NEXT(attribute, attributes_left)) {
                const auto* data = static_cast<const char*>(RTA_DATA(attribute));
                const std::size_t size = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    named = std::string_view(data, size) == wanted;
                } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
                    std::uint32_t value = 0;
                    std::memcpy(&value, data, sizeof value);
                    uid = value;
                }
            }
            if (!named) continue;
            // A kernel too old to tell the owner: the holder cannot be told.
            if (!uid) return NameOwner::unknown;
            owner = *uid == ::geteuid() ? NameOwner::this_user : NameOwner::other_user;
        }
    }
}

}  // namespace

std::optional<HeldName> hold_name_of_path(const std::filesystem::path& path) {
    const std::string name =
        "velmo-lock-" + std::to_string(::geteuid()) + "-" + sha256_hex(path.lexically_normal().native());
    const AbstractAddress address = abstract_address(name);
    // A holder that ends between a refused bind and the question who held
    // the name leaves it free: bind again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) return HeldName{};
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
            return HeldName{std::move(socket), true};
        }
        if (errno != EADDRINUSE) return HeldName{};
        switch (abstract_name_owner(name)) {
            case NameOwner::this_user: return std::nullopt;
            // Another user may bind any abstract name, and where the holder
            // cannot be told (no socket diagnostics in this kernel or
            // sandbox) it may be anyone's: neither keeps this user's program
            // from starting, the caller's other locks decide.
            case NameOwner::other_user:
            case NameOwner::unknown: return HeldName{};
            case NameOwner::nobody: break;
        }
    }
    // Bound again and again by sockets that were gone each time we asked:
    // nobody can be told to hold it, so the other locks decide.
    return HeldName{};
}

std::optional<LockedFolder> open_locked_folder(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    opened(AT_FDCWD, path.c_str());
    const int refusal = lock_exclusive(fd.get());
    if (refusal == EWOULDBLOCK) return std::nullopt;
    if (refusal != 0) return LockedFolder{std::move(fd), false};
    if (!still_named(fd.get(), AT_FDCWD, path.c_str())) return std::nullopt;
    return LockedFolder{std::move(fd), true};
}

std::optional<UniqueFd> open_locked_file(const UniqueFd& folder, const std::string& name) {
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return std::nullopt;
    opened(folder.get(), name.c_str());
    if (lock_exclusive(fd.get()) != 0) return std::nullopt;
    if (!still_named(fd.get(), folder.get(), name.c_str())) return std::nullopt;
    return fd;
}

void set_lock_opened_hook(LockOpenedHook hook) { g_opened_hook.store(hook); }

}  // namespace velmo::platform

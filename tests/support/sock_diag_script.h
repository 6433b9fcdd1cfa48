// A scripted stand-in for the kernel's socket diagnostics, for what a test
// cannot make the kernel say: a dump that fails part way, one whose reading
// loses a socket at a datagram's edge, or a record of an older kernel. The
// messages are laid out here field by field as the kernel writes them.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sock_diag.h"

inline std::string diag_bytes(const void* data, size_t size) { return {static_cast<const char*>(data), size}; }

// One netlink message: the header, then body, padded to the alignment.
inline std::string diag_message(uint16_t type, const std::string& body) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    std::string bytes = diag_bytes(&header, sizeof header) + body;
    bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
    return bytes;
}

// The end of a dump, with its result code (negative: the dump failed).
inline std::string diag_done(int code) { return diag_message(NLMSG_DONE, diag_bytes(&code, sizeof code)); }

// The kernel's refusal of a request: a negative error number.
inline std::string diag_error(int code) {
    nlmsgerr error{};
    error.error = code;
    return diag_message(NLMSG_ERROR, diag_bytes(&error, sizeof error));
}

inline std::string diag_attribute(uint16_t type, const std::string& payload) {
    rtattr header{};
    header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    header.rta_type = type;
    std::string bytes = diag_bytes(&header, sizeof header) + payload;
    bytes.resize(RTA_ALIGN(bytes.size()), '\0');
    return bytes;
}

// A listening local socket bound to the abstract name, owned by uid.
inline std::string unix_listener(const std::string& name, uint32_t uid) {
    unix_diag_msg record{};
    record.udiag_family = AF_UNIX;
    record.udiag_type = SOCK_STREAM;
    record.udiag_state = TCP_LISTEN;
    record.udiag_ino = 1;
    return diag_message(SOCK_DIAG_BY_FAMILY, diag_bytes(&record, sizeof record) +
                                                 diag_attribute(UNIX_DIAG_NAME, std::string(1, '\0') + name) +
                                                 diag_attribute(UNIX_DIAG_UID, diag_bytes(&uid, sizeof uid)));
}

// An IPv4 TCP socket in state, owned by uid, with the inode of its file (0
// for none), bound to address:port (network order).
inline std::string inet_socket(uint8_t state, uint32_t uid, uint32_t inode, uint32_t address, uint16_t port) {
    inet_diag_msg record{};
    record.idiag_family = AF_INET;
    record.idiag_state = state;
    record.id.idiag_sport = port;
    record.id.idiag_src[0] = address;
    record.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    record.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    record.idiag_uid = uid;
    record.idiag_inode = inode;
    return diag_message(SOCK_DIAG_BY_FAMILY, diag_bytes(&record, sizeof record));
}

// Answers the script's requests in turn, each by its datagrams in order;
// requests past the end get the last answer again. Installed for the
// object's life.
class sock_diag_script {
public:
    using answer_t = std::vector<std::string>;  // one datagram each

    explicit sock_diag_script(std::vector<answer_t> answers) : answers_(std::move(answers)) {
        sock_diag_set_stand_in_for_tests(answer, this);
    }
    ~sock_diag_script() { sock_diag_set_stand_in_for_tests(nullptr, nullptr); }
    sock_diag_script(const sock_diag_script&) = delete;
    sock_diag_script& operator=(const sock_diag_script&) = delete;

    size_t requests() const { return requests_; }

private:
    static ssize_t answer(const nlmsghdr* request, size_t datagram, void* buffer, size_t size, void* user) {
        auto* self = static_cast<sock_diag_script*>(user);
        if (datagram == 0) ++self->requests_;
        if (self->answers_.empty()) return -1;
        const answer_t& answer = self->answers_[std::min(self->requests_, self->answers_.size()) - 1];
        if (datagram >= answer.size() || answer[datagram].size() > size) return -1;
        std::memcpy(buffer, answer[datagram].data(), answer[datagram].size());
        // Every message answers this request.
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= answer[datagram].size();) {
            auto* message = reinterpret_cast<nlmsghdr*>(static_cast<char*>(buffer) + offset);
            message->nlmsg_seq = request->nlmsg_seq;
            offset += NLMSG_ALIGN(message->nlmsg_len);
        }
        return static_cast<ssize_t>(answer[datagram].size());
    }

    std::vector<answer_t> answers_;
    size_t requests_ = 0;
};

#include "shell/launcher/seccomp.h"

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace zenlow {

namespace {

// x86-64 numbers, refused whatever the arguments.
constexpr int kDeniedSyscalls[] = {
    165,  // mount
    166,  // umount2
    155,  // pivot_root
    161,  // chroot
    428,  // open_tree
    429,  // move_mount
    430,  // fsopen
    431,  // fsconfig
    432,  // fsmount
    433,  // fspick
    442,  // mount_setattr
    272,  // unshare
    308,  // setns
    435,  // clone3
    101,  // ptrace
    310,  // process_vm_readv
    311,  // process_vm_writev
    250,  // keyctl
    248,  // add_key
    249,  // request_key
    321,  // bpf
    298,  // perf_event_open
    323,  // userfaultfd
    246,  // kexec_load
    320,  // kexec_file_load
    175,  // init_module
    313,  // finit_module
    176,  // delete_module
    425,  // io_uring_setup
    426,  // io_uring_enter
    427,  // io_uring_register
};
constexpr int kClone3 = 435;
constexpr int kClone = 56;
constexpr int kSocket = 41;
constexpr int kSocketpair = 53;

// The type argument as the kernel reads it (an int) without the two flags it
// accepts beside the type.
constexpr std::uint64_t kSocketTypeMask =
    0xffffffffULL & ~static_cast<std::uint64_t>(SOCK_CLOEXEC | SOCK_NONBLOCK);

constexpr std::uint64_t kNamespaceFlags[] = {
    0x20000,     // CLONE_NEWNS
    0x4000000,   // CLONE_NEWUTS
    0x8000000,   // CLONE_NEWIPC
    0x10000000,  // CLONE_NEWUSER
    0x20000000,  // CLONE_NEWPID
    0x40000000,  // CLONE_NEWNET
    0x2000000,   // CLONE_NEWCGROUP
    0x80,        // CLONE_NEWTIME
};

struct ContextRelease {
    void operator()(scmp_filter_ctx context) const { seccomp_release(context); }
};
using Context = std::unique_ptr<void, ContextRelease>;

std::string builder_error(const char* what, int result) {
    return std::string(what) + ": " + io_error_text(-result);
}

}  // namespace

Expected<SeccompProgram, std::string> compile_seccomp_filter() {
    Context context(seccomp_init(SCMP_ACT_ALLOW));
    if (!context) return unexpected(std::string("could not create the seccomp filter"));
    int result = seccomp_arch_remove(context.get(), SCMP_ARCH_NATIVE);
    if (result == 0) result = seccomp_arch_add(context.get(), SCMP_ARCH_X86_64);
    if (result != 0) return unexpected(builder_error("could not select the x86-64 architecture", result));
    // A system call through another entry (int 0x80, x32) is not checked by
    // the rules below, so it must not run at all.
    result = seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (result != 0)
        return unexpected(builder_error("could not set the foreign-architecture action", result));

    for (const int number : kDeniedSyscalls) {
        const std::uint32_t action = number == kClone3 ? SCMP_ACT_ERRNO(ENOSYS) : SCMP_ACT_ERRNO(EPERM);
        result = seccomp_rule_add(context.get(), action, number, 0);
        if (result != 0) return unexpected(builder_error("could not add a seccomp rule", result));
    }
    for (const std::uint64_t flag : kNamespaceFlags) {
        result = seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), kClone, 1,
                                  SCMP_A0_64(SCMP_CMP_MASKED_EQ, flag, flag));
        if (result != 0) return unexpected(builder_error("could not add a seccomp rule", result));
    }
    // The kernel reads the family as an int: an equality on all 64 bits would
    // let 0x100000001 through as AF_UNIX.
    result = seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), kSocket, 1,
                              SCMP_A0_64(SCMP_CMP_MASKED_EQ, 0xffffffffULL, AF_UNIX));
    if (result != 0) return unexpected(builder_error("could not add a seccomp rule", result));
    // A datagram end of a pair can still sendto() or connect() any datagram
    // socket file it sees. The kernel makes SOCK_RAW pairs datagram pairs.
    // Stream and seqpacket pairs stay: they only ever reach each other.
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        result = seccomp_rule_add(
            context.get(), SCMP_ACT_ERRNO(EPERM), kSocketpair, 1,
            SCMP_A1_64(SCMP_CMP_MASKED_EQ, kSocketTypeMask, static_cast<std::uint64_t>(type)));
        if (result != 0) return unexpected(builder_error("could not add a seccomp rule", result));
    }

    const UniqueFd buffer(::memfd_create("seccomp-filter", MFD_CLOEXEC));
    if (!buffer) return unexpected("could not export the seccomp filter: " + last_error_text());
    result = seccomp_export_bpf(context.get(), buffer.get());
    if (result != 0) return unexpected(builder_error("could not export the seccomp filter", result));
    const off_t size = ::lseek(buffer.get(), 0, SEEK_END);
    if (size < 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
        return unexpected(std::string("could not export the seccomp filter: unexpected program size"));
    }
    SeccompProgram program(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(buffer.get(), program.data(), static_cast<std::size_t>(size), 0) != size) {
        return unexpected("could not export the seccomp filter: " + last_error_text());
    }
    return program;
}

int install_seccomp_filter(const SeccompProgram& program) noexcept {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    sock_fprog header{};
    header.len = static_cast<unsigned short>(program.size());
    header.filter = const_cast<sock_filter*>(program.data());
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &header) != 0) return errno;
    return 0;
}

}  // namespace zenlow

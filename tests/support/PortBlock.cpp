/*
 * Reserves runs of loopback ports for test programs running side by side. The region is cut into
 * fixed blocks, each guarded by a lock file; a block is taken when its lock is free and its wanted
 * ports can be bound for both UDP and TCP. The open lock descriptor is the reservation, so it must
 * stay open as long as the ports are in use.
 */
#include "support/PortBlock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// Below the usual ephemeral range (32768 and up) and the engine's own default ranges.
constexpr int REGION_START = 20000;
// With 64 ports a block the region ends at 20000 + 187 * 64 - 1 = 31967, still below 32768.
constexpr int REGION_BLOCKS = 187;
const char* const LOCK_DIR = "/tmp/vdc-test-ports";

bool bindsOnLoopback(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

PortBlock::PortBlock(int size)
{
    if (size < 1 || size > MAX_SIZE)
        return;
    ::mkdir(LOCK_DIR, 0777);
    // Programs started together begin their search at different blocks.
    const int offset = static_cast<int>(::getpid()) % REGION_BLOCKS;
    // Goes once round all blocks: process id 1000 starts at block 65, port 24160, and wraps to
    // block 0 after 186.
    for (int i = 0; i < REGION_BLOCKS; ++i) {
        if (tryBlock(REGION_START + ((offset + i) % REGION_BLOCKS) * MAX_SIZE, size))
            return;
    }
}

PortBlock::~PortBlock()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool PortBlock::tryBlock(int start, int size)
{
    const std::string lock = std::string(LOCK_DIR) + "/" + std::to_string(start);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // The lock belongs to this open file, so a second PortBlock in the same program is refused
    // too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // The lock binds only programs that use it; a trial bind finds ports held by others.
    for (int port = start; port < start + size; ++port) {
        if (!bindsOnLoopback(SOCK_DGRAM, port) || !bindsOnLoopback(SOCK_STREAM, port)) {
            ::close(fd);
            return false;
        }
    }
    lockFd_ = fd;
    first_ = start;
    size_ = size;
    return true;
}

int reservedPort()
{
    static std::mutex guard;
    static std::vector<std::unique_ptr<PortBlock>> blocks;
    static int used = 0;
    const std::lock_guard<std::mutex> lock(guard);
    // Used-up blocks stay in the list, because dropping one would release ports already handed
    // out. A failed reservation stores nothing, so the next call searches again.
    if (blocks.empty() || used == PortBlock::MAX_SIZE) {
        auto block = std::make_unique<PortBlock>(PortBlock::MAX_SIZE);
        if (block->first() == 0)
            return 0;
        blocks.push_back(std::move(block));
        used = 0;
    }
    return (*blocks.back())[used++];
}

} // namespace testsupport

/*
 * Creates, checks and maps memory files and manages the descriptors behind them. One path sizes
 * and seals a new file and keeps its descriptor beside the mapping; the other checks a received
 * descriptor and lets it close on return. Both hold it in a UniqueFd, so an early error return
 * closes it too. The mapping lasts until the last shared_ptr goes.
 */
#include "platform/core/SharedMemory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Posix.h"

namespace platform {

void UniqueFd::reset(int fd) {
    // Resetting to the number already held must not close it, or fd_ would name a closed
    // descriptor.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

UniqueFd UniqueFd::duplicateOf(int fd) {
    if (fd < 0) return UniqueFd();
    // On failure fcntl gives -1, which UniqueFd treats as empty.
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

SharedMemory::~SharedMemory() {
    if (data_) ::munmap(data_, size_);
}

Result<std::shared_ptr<SharedMemory>> SharedMemory::create(std::size_t size, const std::string& name) {
    if (size == 0) return Error("shared memory of no bytes");
    UniqueFd fd(::memfd_create(name.empty() ? "shared" : name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return posixError(errno, "memfd_create");
    // A new memfd has length 0, and F_SEAL_GROW would refuse this call, so sizing comes before
    // sealing.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return posixError(errno, "ftruncate");
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return posixError(errno, "seal shared memory");
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return posixError(errno, "mmap");
    // The constructor is private, so make_shared cannot be used.
    std::shared_ptr<SharedMemory> memory(new SharedMemory());
    memory->fd_ = std::move(fd);
    memory->data_ = static_cast<std::uint8_t*>(data);
    memory->size_ = size;
    memory->writable_ = true;
    return memory;
}

Result<std::shared_ptr<SharedMemory>> SharedMemory::adopt(UniqueFd fd, std::size_t requiredSize, std::size_t maximumSize) {
    if (!fd) return Error("no descriptor");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posixError(errno, "fstat");
    if (!S_ISREG(st.st_mode)) return Error("the descriptor is not a memory file");
    // Only memory files (and shmem) take seals; anything else fails here.
    int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) return Error("the descriptor is not a sealable memory file");
    if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        return Error("the memory file's size is not sealed");
    // The sign is tested first because a negative size cast to unsigned would pass as huge.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < requiredSize)
        return Error("the memory file is smaller than claimed");
    if (static_cast<std::uint64_t>(st.st_size) > maximumSize) return Error("the memory file is larger than allowed");
    std::size_t size = static_cast<std::size_t>(st.st_size);
    // Reached when requiredSize is 0; mmap rejects a zero length.
    if (size == 0) return Error("the memory file is empty");
    // Maps the whole file, not just requiredSize: with 4096 required and 8192 present, size() is
    // 8192.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return posixError(errno, "mmap");
    // The mapping outlives the descriptor; a receiver holding many buffers
    // keeps no descriptor open for them.
    std::shared_ptr<SharedMemory> memory(new SharedMemory());
    memory->data_ = static_cast<std::uint8_t*>(data);
    memory->size_ = size;
    memory->writable_ = false;
    return memory;
}

}  // namespace platform

#include "sys/memory.h"

#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <utility>

namespace {

// Blocks below this come from the heap. Unmapping memory in a process of
// several threads interrupts every core they ran on, which a batch of
// small files would pay once a buffer a file; the heap keeps freed blocks
// for the next file instead.
constexpr std::size_t kHeapBlock = 1u << 20;

// For the same reason the last mapped block given back is kept, for the
// next table that fits it, rather than unmapped: unmapping a conversion's
// slots took a millisecond or more of its end. One block at most, and one
// no more than twice the size asked for, so that what is kept never adds
// much to what is in use; the process ends without unmapping it.
struct SpareBlock {
    std::mutex mutex;
    unsigned char *bytes = nullptr;
    std::size_t length = 0;
    bool huge = false;  // advised to take huge pages
};

SpareBlock &spareBlock()
{
    static SpareBlock *const spare = new SpareBlock;
    return *spare;
}

// A kept block of at least `length` bytes, or nullptr; one that is too
// large is unmapped, so that a new block does not come on top of it.
unsigned char *takeSpare(std::size_t length, bool huge, std::size_t *got)
{
    SpareBlock &spare = spareBlock();
    const std::lock_guard<std::mutex> lock(spare.mutex);
    unsigned char *const bytes = std::exchange(spare.bytes, nullptr);
    const std::size_t spareLength = std::exchange(spare.length, 0);
    if (bytes && spareLength >= length && spareLength <= 2 * length) {
        if (huge != spare.huge)
            ::madvise(bytes, spareLength, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        *got = spareLength;
        return bytes;
    }
    if (bytes)
        ::munmap(bytes, spareLength);
    return nullptr;
}

void release(unsigned char *bytes, std::size_t length, bool huge)
{
    if (!bytes)
        return;
    if (length < kHeapBlock)
        return std::free(bytes);
    SpareBlock &spare = spareBlock();
    {
        const std::lock_guard<std::mutex> lock(spare.mutex);
        if (!spare.bytes) {
            spare.bytes = bytes;
            spare.length = length;
            spare.huge = huge;
            return;
        }
    }
    ::munmap(bytes, length);
}

}  // namespace

bool TableMemory::allocate(std::size_t size, bool hugePages)
{
    constexpr std::size_t kHugePage = 2u << 20;
    *this = TableMemory();
    if (size == 0)
        return true;
    // Small tables fit in a few pages; a huge page would only be cleared
    // for nothing.
    const bool huge = hugePages && size >= 2 * kHugePage;
    const std::size_t unit = huge ? kHugePage : 4096;
    const std::size_t rounded = (size + unit - 1) / unit * unit;
    if (rounded < kHeapBlock) {
        bytes = static_cast<unsigned char *>(std::aligned_alloc(4096, rounded));
        length = bytes ? rounded : 0;
        return bytes != nullptr;
    }
    std::size_t got = 0;
    if (unsigned char *const kept = takeSpare(rounded, huge, &got)) {
        bytes = kept;
        length = got;
        hugePaged = huge;
        return true;
    }
    void *p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    if (huge)
        ::madvise(p, rounded, MADV_HUGEPAGE);
    bytes = static_cast<unsigned char *>(p);
    length = rounded;
    hugePaged = huge;
    return true;
}

TableMemory::~TableMemory()
{
    release(bytes, length, hugePaged);
}

TableMemory::TableMemory(TableMemory &&other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)),
      length(std::exchange(other.length, 0)),
      hugePaged(std::exchange(other.hugePaged, false))
{
}

TableMemory &TableMemory::operator=(TableMemory &&other) noexcept
{
    if (this != &other) {
        release(bytes, length, hugePaged);
        bytes = std::exchange(other.bytes, nullptr);
        length = std::exchange(other.length, 0);
        hugePaged = std::exchange(other.hugePaged, false);
    }
    return *this;
}

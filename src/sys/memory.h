#pragma once

#include <cstddef>

// Memory for large tables, in huge pages where the system has them: a
// table is filled once and walked once, and faulting it in 4 KiB at a time
// would cost a good part of a conversion.
class TableMemory {
public:
    TableMemory() = default;
    ~TableMemory();
    TableMemory(TableMemory &&other) noexcept;
    TableMemory &operator=(TableMemory &&other) noexcept;

    // Replaces what the object holds by this many bytes, unset; false
    // when the system has no memory to give. Huge pages are for memory
    // that is filled whole: a huge page counts in full once touched, and
    // a virtual machine that hands freed memory back to its host makes a
    // new one wait while the host finds it again.
    bool allocate(std::size_t size, bool hugePages = false);
    unsigned char *data() const { return bytes; }

private:
    unsigned char *bytes = nullptr;
    std::size_t length = 0;
    bool hugePaged = false;
};

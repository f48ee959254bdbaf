// A hint to the kernel about big buffers. Holds no state; a refusal changes
// nothing but speed.
#pragma once

#include <cstddef>

// Asks the kernel to back the whole 2 MiB pages inside [start, start + size)
// with huge pages: on a virtual machine faulting in megabytes of 4 KiB pages
// costs more than writing them.
void advise_huge_pages(const void* start, std::size_t size);

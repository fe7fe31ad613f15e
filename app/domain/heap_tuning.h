#pragma once

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <malloc.h>
#endif

// How glibc's allocator is held for this program's large buffers. Its moving
// mmap threshold made the first large upload of a process several times
// slower than later ones, so the threshold is fixed; fixing it also fixes
// the trim threshold, which is set above an upload's read buffers so that
// each freed one does not hand its pages back for the next to fault in anew.
namespace heap_tuning {

inline void forStreaming()
{
#ifdef Q_OS_LINUX
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// While the phone page's upload socket is open, its pieces (4 MiB and their
// seal) come from the heap: above the threshold each would be mapped,
// faulted in page by page, zeroed and unmapped again. Only while it is open:
// a heap that takes blocks that large keeps video frames of about 8 MB in it
// too, and playback then held 30 MB more. Afterwards the pages go back.
inline void forLargePieces(bool large)
{
#ifdef Q_OS_LINUX
    if (!large) {
        forStreaming();
        malloc_trim(0);
        return;
    }
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#else
    Q_UNUSED(large);
#endif
}

} // namespace heap_tuning

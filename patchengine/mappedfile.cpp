/*
 * Wraps POSIX open, fstat and mmap to give read-only shared views of files. OpenFile keeps the
 * descriptor and file size, Remap replaces any current view with one clamped to the end of the
 * file, and Close or the destructor unmaps the view and closes the descriptor. The access hint is
 * applied to each new view as madvise advice. writeFile puts a whole buffer into a path through
 * unbuffered stdio.
 */
#include "patchengine/mappedfile.h"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace patchengine {

namespace {

int adviceFor(MapAccessHint hint)
{
    switch (hint) {
    case MapAccessHint::Sequential:
        return MADV_SEQUENTIAL;
    case MapAccessHint::Random:
        return MADV_RANDOM;
    default:
        return MADV_NORMAL;
    }
}

} // namespace

MappedFile::MappedFile(const char *path, uint32_t length, MapAccessHint hint)
{
    // The constructor reports no failure; callers must check IsMapped().
    if (OpenFile(path, hint))
        Remap(0, length);
}

MappedFile::~MappedFile()
{
    Close();
}

bool MappedFile::Open(const char *path, uint32_t length, MapAccessHint hint)
{
    // Open refuses while a view exists. Close then releases any descriptor left open by an earlier
    // failed open or fstat.
    if (IsMapped())
        return false;
    Close();
    if (!OpenFile(path, hint))
        return false;
    Remap(0, length);
    return IsMapped();
}

bool MappedFile::OpenFile(const char *path, MapAccessHint hint)
{
    m_hint = hint;
    m_file = ::open64(path, O_RDONLY | O_CLOEXEC);
    if (m_file < 0)
        return false;
    struct stat64 status;
    if (::fstat64(m_file, &status) != 0)
        return false;
    m_fileSize = static_cast<uint64_t>(status.st_size);
    return true;
}

bool MappedFile::Remap(uint64_t offset, uint32_t length)
{
    if (m_file < 0)
        return false;
    // The old view is released before the new one is tried, so a failed Remap leaves nothing
    // mapped.
    if (m_mapping) {
        ::munmap(const_cast<uint8_t *>(m_mapping), m_mappedLength);
        m_mapping = nullptr;
        m_mappedLength = 0;
    }
    if (length == 0) {
        // Mapped lengths are 32-bit: a whole file beyond that cannot be
        // mapped, and mapping only part of it would silently lose data.
        if (m_fileSize > 0xFFFFFFFFu)
            return false;
        length = static_cast<uint32_t>(m_fileSize);
    }
    if (offset > m_fileSize)
        return false;
    // Clamps the length to the end of the file. With a 10000-byte file, offset 8192 and length
    // 4096, the length becomes 1808. An offset equal to the file size gives 0 and fails below, as
    // does an empty file.
    if (length > m_fileSize - offset)
        length = static_cast<uint32_t>(m_fileSize - offset);
    if (length == 0)
        return false;
    // mmap rejects an offset that is not a multiple of PageSize() and returns MAP_FAILED.
    void *mapping =
        ::mmap64(nullptr, length, PROT_READ, MAP_SHARED, m_file, static_cast<off64_t>(offset));
    if (mapping == MAP_FAILED)
        return false;
    m_mapping = static_cast<const uint8_t *>(mapping);
    m_mappedLength = length;
    ::madvise(mapping, length, adviceFor(m_hint));
    return true;
}

void MappedFile::Close()
{
    m_fileSize = 0;
    if (m_mapping) {
        ::munmap(const_cast<uint8_t *>(m_mapping), m_mappedLength);
        m_mapping = nullptr;
        m_mappedLength = 0;
    }
    if (m_file >= 0) {
        ::close(m_file);
        m_file = -1;
    }
}

uint8_t MappedFile::ByteAtOrThrow(uint32_t index) const
{
    if (!m_mapping)
        throw std::invalid_argument("No view mapped");
    // Unlike ByteAt, this checks both that a view exists and that the index is within bounds.
    if (index >= m_mappedLength)
        throw std::out_of_range("View is not large enough");
    return m_mapping[index];
}

long PageSize()
{
    return ::sysconf(_SC_PAGESIZE);
}

int64_t writeFile(const char *path, const void *data, uint32_t length)
{
    FILE *file = std::fopen(path, "wb");
    if (!file)
        return -1;
    // Unbuffered, the whole length goes out in one write, straight from the
    // caller's memory: a buffer would only split off and copy the tail.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // A zero length skips fwrite but still creates or truncates the file and returns 0. A short
    // write returns less than length, which callers detect by comparing the result.
    const size_t written = length ? std::fwrite(data, 1, length, file) : 0;
    if (std::fclose(file) != 0)
        return -1;
    return static_cast<int64_t>(written);
}

} // namespace patchengine

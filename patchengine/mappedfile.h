// Read-only memory mappings of input files and one-call writing of results.
#pragma once

#include <cstdint>

namespace patchengine {

enum class MapAccessHint
{
    Normal = 0,
    Sequential = 1,
    Random = 2,
};

// A read-only shared mapping of (part of) a file; the mapping is the input
// buffer, so inputs are never copied into memory.
class MappedFile
{
public:
    MappedFile() = default;
    MappedFile(const char *path, uint32_t length, MapAccessHint hint);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // length 0 maps the whole file.
    bool Open(const char *path, uint32_t length, MapAccessHint hint);
    // length 0 maps up to the end of the file.
    bool Remap(uint64_t offset, uint32_t length);
    void Close();
    // Lets the kernel take back the mapped pages read so far. The mapping
    // stays and reads them again from the file when they are next used, so
    // a caller that is done with the input for a while holds less memory.
    void DropResidentPages() const;

    bool IsMapped() const { return m_mapping != nullptr; }
    const uint8_t *Data() const { return m_mapping; }
    uint32_t MappedLength() const { return m_mappedLength; }
    uint64_t FileSize() const { return m_fileSize; }
    uint8_t ByteAt(uint32_t index) const { return m_mapping[index]; }
    uint8_t ByteAtOrThrow(uint32_t index) const;

private:
    bool OpenFile(const char *path, MapAccessHint hint);

    uint64_t m_fileSize = 0;
    MapAccessHint m_hint = MapAccessHint::Normal;
    uint32_t m_mappedLength = 0;
    int m_file = -1;
    const uint8_t *m_mapping = nullptr;
};

long PageSize();

// Creates or truncates path and writes length bytes in one call. Returns
// the number of bytes written, or -1 when the file cannot be created or
// closed, so that a failure is never mistaken for writing 0 bytes.
int64_t writeFile(const char *path, const void *data, uint32_t length);

// Writes length bytes to path, or returns false and leaves path as it was.
// A file with content is replaced through a new file beside it, renamed
// over it once complete, so that even a process killed halfway leaves that
// content whole; a missing or empty file is written in place.
bool replaceFile(const char *path, const void *data, uint32_t length);

} // namespace patchengine

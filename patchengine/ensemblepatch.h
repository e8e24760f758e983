// Ensemble patches: an old file's executable regions are re-expressed as
// encoded programs, corrected by byte deltas and reassembled behind the old
// file; one final delta turns that ensemble into the new file.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/parallel.h"
#include "patchengine/patchstatus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace patchengine {

class MappedFile;

constexpr uint32_t kEnsemblePatchMagic = 0x00756F43;
constexpr uint32_t kEnsemblePatchVersion = 20110216;

// The streams of an ensemble patch's body set.
enum EnsembleStream : uint32_t
{
    STREAM_TRANSFORMATIONS = 0,
    STREAM_PARAMETER_CORRECTION = 1,
    STREAM_ELEMENT_CORRECTION = 2,
    STREAM_ENSEMBLE_CORRECTION = 3,
};

// Writes newPath only when the result is PATCH_OK.
PatchStatus ApplyEnsemblePatchFiles(const std::string &oldPath, const std::string &patchPath,
                                    const std::string &newPath, const ApplyOptions &options = {});

// Appends the new file's bytes to output; may leave partial output on failure.
PatchStatus ApplyEnsemblePatchStreams(ByteSource *old, ByteSource *patch, ByteSink *output,
                                      const ApplyOptions &options = {});

// One transformation of the old file: turns an element of it into a form
// that a correction delta can fix up, and the corrected form back into
// bytes of the ensemble.
class TransformationPatcher
{
public:
    virtual ~TransformationPatcher() = default;
    // Reads the transformation's own description from stream 0.
    virtual PatchStatus ReadParameters(ByteSource *descriptions) = 0;
    virtual PatchStatus PredictParameters(ByteSinkSet *prediction) = 0;
    virtual PatchStatus TransformUp(ByteSourceSet *parameters, ByteSinkSet *element) = 0;
    virtual PatchStatus ReformDown(ByteSourceSet *element, ByteSink *ensemble) = 0;
};

// An executable element of the old file as an encoded program. Every
// transformation kind from 1 to 7 is this one; the disassembler found for
// the element decides the real executable kind.
class PatcherX86_32 : public TransformationPatcher
{
public:
    PatcherX86_32(const uint8_t *base, uint32_t baseLength) : m_base(base), m_baseLength(baseLength)
    {
    }
    PatcherX86_32(const PatcherX86_32 &) = delete;
    PatcherX86_32 &operator=(const PatcherX86_32 &) = delete;

    PatchStatus ReadParameters(ByteSource *descriptions) override;
    PatchStatus PredictParameters(ByteSinkSet *prediction) override;
    PatchStatus TransformUp(ByteSourceSet *parameters, ByteSinkSet *element) override;
    PatchStatus ReformDown(ByteSourceSet *element, ByteSink *ensemble) override;

    uint32_t ElementOffset() const { return m_elementOffset; }
    uint32_t ElementLength() const { return m_elementLength; }
    // The element as parameters would give it.
    void SetElement(uint32_t offset, uint32_t length);
    // Disassembles, encodes and serialises the element into element.
    PatchStatus TransformElement(ByteSinkSet *element);
    // The mapping that the base lies in, when it is a file mapping: its
    // pages are handed back once the element is encoded.
    void SetBaseFile(const MappedFile *file) { m_baseFile = file; }
    // The bytes that the element ReformDown reads lie in, when nothing
    // after it reads them: they are freed once its program is read.
    void FreeAfterReading(ByteSink *bytes) { m_elementBytes = bytes; }
    // The most threads its steps use at once.
    void SetThreads(int threads) { m_threads = threads; }
    // A buffer that the step before left behind, for ReformDown to read the
    // program into; a program read leaves it empty.
    void ReuseRoom(ByteSink *room) { m_room = room; }

private:
    const uint8_t *m_base;
    uint32_t m_baseLength;
    const MappedFile *m_baseFile = nullptr;
    ByteSink *m_elementBytes = nullptr;
    ByteSink *m_room = nullptr;
    int m_threads = 1;
    uint32_t m_elementOffset = 0;
    uint32_t m_elementLength = 0;
};

// Serialises set, applies delta to those bytes into bytes and parses the
// result into corrected, whose streams then point into bytes. Once the
// delta applies, the set's largest buffer is left in spareRoom, when one is
// given, and the others are freed. The delta is applied on at most threads
// threads.
PatchStatus CorrectStreamSet(ByteSinkSet *set, ByteSource *delta, ByteSink *bytes,
                             ByteSourceSet *corrected, ByteSink *spareRoom = nullptr,
                             int threads = 1);

// The state of one application.
class EnsemblePatchApplier
{
public:
    EnsemblePatchApplier();
    ~EnsemblePatchApplier();
    EnsemblePatchApplier(const EnsemblePatchApplier &) = delete;
    EnsemblePatchApplier &operator=(const EnsemblePatchApplier &) = delete;

    PatchStatus ReadHeader(ByteSource *patch);
    // The old bytes are the unread rest of old, which must outlive the applier.
    PatchStatus CheckBaseChecksum(const ByteSource &old);
    PatchStatus ReadTransformations(ByteSource *descriptions);
    PatchStatus PredictParameters(ByteSinkSet *predicted);
    PatchStatus CorrectParameters(ByteSinkSet *predicted, ByteSource *delta,
                                  ByteSourceSet *corrected);
    PatchStatus TransformUp(ByteSourceSet *parameters, ByteSinkSet *transformed);
    PatchStatus CorrectElements(ByteSinkSet *transformed, ByteSource *delta,
                                ByteSourceSet *corrected);
    // The ensemble is the base followed by the reassembled elements; the
    // sink receives the elements only, and the final delta reads the base
    // where it lies.
    PatchStatus TransformDown(ByteSourceSet *elements, ByteSink *ensemble);
    PatchStatus ApplyFinalDelta(const ByteSink &ensemble, ByteSource *delta, ByteSink *output);
    // The mapping that the old bytes lie in, when they are a file mapping;
    // set before ReadTransformations. Its pages are handed back whenever the
    // old bytes go unused for a while, so that they do not add to the peak.
    void SetBaseFile(const MappedFile *file) { m_baseFile = file; }
    // The most threads the steps use at once; set before CheckBaseChecksum.
    void SetThreads(int threads) { m_threads = threads; }

private:
    const uint8_t *m_base = nullptr;
    const MappedFile *m_baseFile = nullptr;
    int m_threads = 1;
    uint32_t m_baseLength = 0;
    uint32_t m_sourceChecksum = 0;
    uint32_t m_targetChecksum = 0;
    uint32_t m_ensembleSizePrediction = 0;
    std::vector<std::unique_ptr<TransformationPatcher>> m_transformations;
    ByteSink m_correctedParameters;
    ByteSink m_correctedElements;
    // The transformed set's largest buffer, from the correction until the
    // program is read into it.
    ByteSink m_spareRoom;
};

} // namespace patchengine

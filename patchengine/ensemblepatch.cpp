#include "patchengine/ensemblepatch.h"

#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/disassembledprogram.h"
#include "patchengine/encodedprogram.h"
#include "patchengine/executabledetection.h"
#include "patchengine/lzma2block.h"
#include "patchengine/mappedfile.h"

#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace patchengine {

namespace {

constexpr uint32_t kFirstKind = 1;
constexpr uint32_t kLastKind = 7;

// An assembled program writes at most 8 bytes for each byte of its
// serialised streams: an absolute reference (an op and an index, two bytes
// at least) gives 4 bytes and up to 12 of relocation table. So the
// corrected elements bound what reassembly can add to the ensemble.
constexpr uint64_t kMaxAssemblyGrowth = 8;

// A stream the body set does not hold reads as empty.
ByteSource *StreamAt(ByteSourceSet *set, uint32_t index, ByteSource *empty)
{
    ByteSource *stream = set->At(index);
    return stream ? stream : empty;
}

} // namespace

// ---- PatcherX86_32 ----

PatchStatus PatcherX86_32::ReadParameters(ByteSource *descriptions)
{
    uint32_t offset, length;
    if (!descriptions->TakeVarint(&offset) || !descriptions->TakeVarint(&length))
        return PATCH_BAD_TRANSFORM_PARAMETERS;
    if (offset > m_baseLength || length > m_baseLength - offset)
        return PATCH_BAD_TRANSFORM_PARAMETERS;
    m_elementOffset = offset;
    m_elementLength = length;
    return PATCH_OK;
}

PatchStatus PatcherX86_32::PredictParameters(ByteSinkSet *)
{
    return PATCH_OK;
}

PatchStatus PatcherX86_32::TransformUp(ByteSourceSet *parameters, ByteSinkSet *element)
{
    if (!parameters->AllConsumed())
        return PATCH_FAILED;
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status = ParseExecutable(m_base + m_elementOffset, m_elementLength, &program);
    if (status != PATCH_OK)
        return status;
    status = TrimLabelsStatus(program.get());
    if (status != PATCH_OK)
        return status;
    std::unique_ptr<EncodedProgram> encoded;
    status = EncodeProgram(program.get(), &encoded);
    program.reset();
    if (status != PATCH_OK)
        return status;
    return WriteProgramStatus(encoded.get(), element);
}

PatchStatus PatcherX86_32::ReformDown(ByteSourceSet *element, ByteSink *ensemble)
{
    std::unique_ptr<EncodedProgram> program;
    const PatchStatus status = ReadProgramStatus(element, &program);
    if (status != PATCH_OK)
        return status;
    return AssembleProgramStatus(program.get(), ensemble);
}

// ---- the applier's steps ----

PatchStatus CorrectStreamSet(ByteSinkSet *set, ByteSource *delta, ByteSink *bytes,
                             ByteSourceSet *corrected)
{
    ByteSink serialized;
    if (!set->Serialize(&serialized))
        return PATCH_STREAM_ERROR;
    const ByteSource old(serialized.Data(), serialized.Length());
    if (!ApplyDeltaPatch(&old, delta, bytes, false))
        return PATCH_FAILED;
    if (!corrected->Parse(bytes->Data(), bytes->Length()))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::ReadHeader(ByteSource *patch)
{
    uint32_t magic, version;
    if (!patch->TakeVarint(&magic) || magic != kEnsemblePatchMagic)
        return PATCH_BAD_MAGIC;
    if (!patch->TakeVarint(&version) || version != kEnsemblePatchVersion)
        return PATCH_BAD_VERSION;
    if (!patch->TakeVarint(&m_sourceChecksum) || !patch->TakeVarint(&m_targetChecksum) ||
        !patch->TakeVarint(&m_ensembleSizePrediction))
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::CheckBaseChecksum(const ByteSource &old)
{
    m_base = old.Current();
    m_baseLength = old.Remaining();
    return ComputeChecksum(m_base, m_baseLength) == m_sourceChecksum ? PATCH_OK
                                                                     : PATCH_CHECKSUM_MISMATCH;
}

PatchStatus EnsemblePatchApplier::ReadTransformations(ByteSource *descriptions)
{
    uint32_t count;
    if (!descriptions->TakeVarint(&count))
        return PATCH_BAD_HEADER;
    // Every element lies inside the old file, so a patch that names more
    // transformations than the old file has bytes is not one of ours; this
    // keeps a small patch from asking for unbounded memory.
    if (count > m_baseLength)
        return PATCH_BAD_HEADER;
    std::vector<PatcherX86_32 *> patchers;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t kind;
            if (!descriptions->TakeVarint(&kind) || kind < kFirstKind || kind > kLastKind)
                return PATCH_BAD_HEADER;
            std::unique_ptr<PatcherX86_32> patcher(new (std::nothrow)
                                                       PatcherX86_32(m_base, m_baseLength));
            if (!patcher)
                return PATCH_STREAM_ERROR;
            patchers.push_back(patcher.get());
            m_transformations.push_back(std::move(patcher));
        }
    } catch (const std::bad_alloc &) {
        return PATCH_STREAM_ERROR;
    }
    // Elements together are no longer than the old file, so the work and
    // the memory of the transformations grow with the old file alone.
    uint64_t total = 0;
    for (PatcherX86_32 *patcher : patchers) {
        const PatchStatus status = patcher->ReadParameters(descriptions);
        if (status != PATCH_OK)
            return status;
        total += patcher->ElementLength();
        if (total > m_baseLength)
            return PATCH_BAD_TRANSFORM_PARAMETERS;
    }
    return descriptions->Remaining() == 0 ? PATCH_OK : PATCH_BAD_HEADER;
}

PatchStatus EnsemblePatchApplier::PredictParameters(ByteSinkSet *predicted)
{
    for (const auto &transformation : m_transformations) {
        ByteSinkSet prediction;
        const PatchStatus status = transformation->PredictParameters(&prediction);
        if (status != PATCH_OK)
            return status;
        if (!predicted->EmbedSet(&prediction))
            return PATCH_STREAM_ERROR;
    }
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::CorrectParameters(ByteSinkSet *predicted, ByteSource *delta,
                                                    ByteSourceSet *corrected)
{
    return CorrectStreamSet(predicted, delta, &m_correctedParameters, corrected);
}

PatchStatus EnsemblePatchApplier::TransformUp(ByteSourceSet *parameters, ByteSinkSet *transformed)
{
    for (const auto &transformation : m_transformations) {
        ByteSourceSet own;
        if (!parameters->ExtractSet(&own))
            return PATCH_STREAM_ERROR;
        ByteSinkSet element;
        const PatchStatus status = transformation->TransformUp(&own, &element);
        if (status != PATCH_OK)
            return status;
        if (!own.AllConsumed())
            return PATCH_STREAM_LEFTOVER;
        if (!transformed->EmbedSet(&element))
            return PATCH_STREAM_ERROR;
    }
    return parameters->AllConsumed() ? PATCH_OK : PATCH_STREAM_LEFTOVER;
}

PatchStatus EnsemblePatchApplier::CorrectElements(ByteSinkSet *transformed, ByteSource *delta,
                                                  ByteSourceSet *corrected)
{
    return CorrectStreamSet(transformed, delta, &m_correctedElements, corrected);
}

PatchStatus EnsemblePatchApplier::TransformDown(ByteSourceSet *elements, ByteSink *ensemble)
{
    if (ensemble->IsFailed())
        return PATCH_STREAM_ERROR;
    // The prediction is only a hint: a patch cannot make us reserve more
    // than its elements can assemble to, and a low one just means growing.
    const uint64_t justified =
        uint64_t{m_baseLength} + kMaxAssemblyGrowth * m_correctedElements.Length();
    const uint64_t reserve =
        m_ensembleSizePrediction < justified ? m_ensembleSizePrediction : justified;
    const uint64_t needed = ensemble->Length() + reserve;
    if (needed > 0xFFFFFFFFu || !ensemble->EnsureCapacity(static_cast<uint32_t>(needed)))
        return PATCH_STREAM_ERROR;
    if (!ensemble->PutBytes(m_base, m_baseLength))
        return PATCH_STREAM_ERROR;
    for (const auto &transformation : m_transformations) {
        ByteSourceSet own;
        if (!elements->ExtractSet(&own))
            return PATCH_STREAM_ERROR;
        const PatchStatus status = transformation->ReformDown(&own, ensemble);
        if (status != PATCH_OK)
            return status;
        if (!own.AllConsumed())
            return PATCH_STREAM_LEFTOVER;
    }
    if (!elements->AllConsumed())
        return PATCH_STREAM_LEFTOVER;
    m_correctedElements.Discard();
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::ApplyFinalDelta(const ByteSink &ensemble, ByteSource *delta,
                                                  ByteSink *output)
{
    const ByteSource old(ensemble.Data(), ensemble.Length());
    const uint32_t start = output->Length();
    if (!ApplyDeltaPatch(&old, delta, output, false))
        return PATCH_FAILED;
    const uint32_t length = output->Length() - start;
    return ComputeChecksum(output->Data() + start, length) == m_targetChecksum
               ? PATCH_OK
               : PATCH_CHECKSUM_MISMATCH;
}

// ---- entry points ----

PatchStatus ApplyEnsemblePatchStreams(ByteSource *old, ByteSource *patch, ByteSink *output)
{
    EnsemblePatchApplier applier;
    PatchStatus status = applier.ReadHeader(patch);
    if (status != PATCH_OK)
        return status;
    // A patch for another file is refused before its body is decompressed.
    status = applier.CheckBaseChecksum(*old);
    if (status != PATCH_OK)
        return status;

    ByteSink body;
    if (!ReadLzma2Block(patch, &body))
        return PATCH_STREAM_ERROR;
    ByteSourceSet streams;
    if (!streams.ParseRest(ByteSource(body.Data(), body.Length())))
        streams = ByteSourceSet(); // every stream reads as empty
    ByteSource empty;

    status = applier.ReadTransformations(StreamAt(&streams, STREAM_TRANSFORMATIONS, &empty));
    if (status != PATCH_OK)
        return status;
    ByteSinkSet predicted;
    status = applier.PredictParameters(&predicted);
    if (status != PATCH_OK)
        return status;
    ByteSourceSet parameters;
    status = applier.CorrectParameters(
        &predicted, StreamAt(&streams, STREAM_PARAMETER_CORRECTION, &empty), &parameters);
    if (status != PATCH_OK)
        return status;
    ByteSinkSet transformed;
    status = applier.TransformUp(&parameters, &transformed);
    if (status != PATCH_OK)
        return status;
    ByteSourceSet elements;
    status = applier.CorrectElements(
        &transformed, StreamAt(&streams, STREAM_ELEMENT_CORRECTION, &empty), &elements);
    if (status != PATCH_OK)
        return status;
    ByteSink ensemble;
    status = applier.TransformDown(&elements, &ensemble);
    if (status != PATCH_OK)
        return status;
    return applier.ApplyFinalDelta(ensemble, StreamAt(&streams, STREAM_ENSEMBLE_CORRECTION, &empty),
                                   output);
}

PatchStatus ApplyEnsemblePatchFiles(const std::string &oldPath, const std::string &patchPath,
                                    const std::string &newPath)
{
    MappedFile patchFile;
    if (!patchFile.Open(patchPath.c_str(), 0, MapAccessHint::Normal))
        return PATCH_UNREADABLE;
    ByteSource header(patchFile.Data(), patchFile.MappedLength());
    PatchStatus status = EnsemblePatchApplier().ReadHeader(&header);
    if (status != PATCH_OK)
        return status;

    MappedFile oldFile;
    if (!oldFile.Open(oldPath.c_str(), 0, MapAccessHint::Normal))
        return PATCH_FILE_ERROR;
    ByteSource old(oldFile.Data(), oldFile.MappedLength());
    ByteSource patch(patchFile.Data(), patchFile.MappedLength());
    ByteSink output;
    status = ApplyEnsemblePatchStreams(&old, &patch, &output);
    if (status != PATCH_OK)
        return status;
    // A short write must not leave a truncated new file behind; a file that
    // was there before is not ours to remove.
    struct stat before;
    const bool existed = ::lstat(newPath.c_str(), &before) == 0;
    if (writeFile(newPath.c_str(), output.Data(), output.Length()) !=
        static_cast<int64_t>(output.Length())) {
        if (!existed)
            ::unlink(newPath.c_str());
        return PATCH_FILE_ERROR;
    }
    return PATCH_OK;
}

} // namespace patchengine

#include "patchengine/ensemblepatch.h"

#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/disassembledprogram.h"
#include "patchengine/encodedprogram.h"
#include "patchengine/executabledetection.h"
#include "patchengine/hugepages.h"
#include "patchengine/lzma2block.h"
#include "patchengine/mappedfile.h"

#include <new>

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

void PatcherX86_32::SetElement(uint32_t offset, uint32_t length)
{
    m_elementOffset = offset;
    m_elementLength = length;
}

PatchStatus PatcherX86_32::TransformUp(ByteSourceSet *parameters, ByteSinkSet *element)
{
    if (!parameters->AllConsumed())
        return PATCH_FAILED;
    return TransformElement(element);
}

PatchStatus PatcherX86_32::TransformElement(ByteSinkSet *element)
{
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status =
        ParseExecutable(m_base + m_elementOffset, m_elementLength, &program, m_threads);
    if (status != PATCH_OK)
        return status;
    status = TrimLabelsStatus(program.get());
    if (status != PATCH_OK)
        return status;
    status = EncodeWriteAndDeleteProgram(std::move(program), element);
    // The streams hold what they need of the base; the base is read again
    // only when the ensemble is put together.
    if (m_baseFile)
        m_baseFile->DropResidentPages();
    HandBackFreedMemory();
    return status;
}

PatchStatus PatcherX86_32::ReformDown(ByteSourceSet *element, ByteSink *ensemble)
{
    std::unique_ptr<EncodedProgram> program;
    const PatchStatus status = ReadProgramStatus(element, &program, m_room, m_threads);
    if (status != PATCH_OK)
        return status;
    if (m_elementBytes) {
        // The set still points into the bytes, but is only asked whether
        // anything is left, which reads none of them. An ensemble not yet
        // begun is written into their memory.
        if (!ensemble->TakeRoomOf(m_elementBytes))
            m_elementBytes->Discard();
        m_elementBytes = nullptr;
        HandBackFreedMemory();
    }
    return AssembleProgramStatus(program.get(), ensemble);
}

// ---- the applier's steps ----

PatchStatus CorrectStreamSet(ByteSinkSet *set, ByteSource *delta, ByteSink *bytes,
                             ByteSourceSet *corrected, ByteSink *spareRoom, int threads)
{
    // The serialised set is its header followed by its streams; the delta
    // reads the streams where they are rather than from a copy of them all.
    ByteSink header;
    if (!set->WriteHeader(&header))
        return PATCH_STREAM_ERROR;
    ByteSource pieces[kMaxOldPieces] = {SourceOver(header)};
    uint64_t total = header.Length();
    for (uint32_t i = 0; i < set->Count(); ++i) {
        pieces[i + 1] = SourceOver(*set->At(i));
        total += set->At(i)->Length();
    }
    if (total > 0xFFFFFFFFu)
        return PATCH_STREAM_ERROR;
    const bool applied = ApplyDeltaPatchOverPieces(pieces, set->Count() + 1, delta, bytes, nullptr,
                                                   ApplyOptions{threads});
    // The set is used up, as serialising it would have left it.
    for (uint32_t i = 0; i < set->Count(); ++i) {
        if (!applied || !spareRoom || !spareRoom->TakeRoomOf(set->At(i)))
            set->At(i)->Discard();
    }
    if (!applied)
        return PATCH_FAILED;
    if (!corrected->Parse(bytes->Data(), bytes->Length()))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

EnsemblePatchApplier::EnsemblePatchApplier() = default;

EnsemblePatchApplier::~EnsemblePatchApplier() = default;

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
    return ComputeChecksum(m_base, m_baseLength, m_threads) == m_sourceChecksum
               ? PATCH_OK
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
            patcher->SetBaseFile(m_baseFile);
            patcher->SetThreads(m_threads);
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
    return CorrectStreamSet(predicted, delta, &m_correctedParameters, corrected, nullptr,
                            m_threads);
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
    return CorrectStreamSet(transformed, delta, &m_correctedElements, corrected, &m_spareRoom,
                            m_threads);
}

PatchStatus EnsemblePatchApplier::TransformDown(ByteSourceSet *elements, ByteSink *ensemble)
{
    if (ensemble->IsFailed())
        return PATCH_STREAM_ERROR;
    // The ensemble is the base followed by the reassembled elements, but the
    // sink holds only the elements: the final delta reads the base where it
    // lies, so it is neither copied nor held twice. The prediction counts the
    // base too. It is only a hint: a patch cannot make us reserve more than
    // its elements can assemble to, and a low one just means growing.
    const uint64_t predicted =
        m_ensembleSizePrediction > m_baseLength ? m_ensembleSizePrediction - m_baseLength : 0;
    const uint64_t justified = kMaxAssemblyGrowth * m_correctedElements.Length();
    const uint64_t reserve = predicted < justified ? predicted : justified;
    const uint64_t needed = ensemble->Length() + reserve;
    if (needed > 0xFFFFFFFFu || !ensemble->EnsureCapacity(static_cast<uint32_t>(needed)))
        return PATCH_STREAM_ERROR;
    if (uint64_t{ensemble->Length()} + m_baseLength > 0xFFFFFFFFu)
        return PATCH_STREAM_ERROR;
    for (size_t i = 0; i < m_transformations.size(); ++i) {
        ByteSourceSet own;
        if (!elements->ExtractSet(&own))
            return PATCH_STREAM_ERROR;
        // The last element's bytes are not needed once its program is read;
        // freeing them then keeps them out of the assembly's peak.
        auto *patcher = static_cast<PatcherX86_32 *>(m_transformations[i].get());
        if (i + 1 == m_transformations.size())
            patcher->FreeAfterReading(&m_correctedElements);
        if (i == 0)
            patcher->ReuseRoom(&m_spareRoom);
        const PatchStatus status = patcher->ReformDown(&own, ensemble);
        if (status != PATCH_OK)
            return status;
        // Base and elements together must fit where a whole ensemble would.
        if (uint64_t{ensemble->Length()} + m_baseLength > 0xFFFFFFFFu)
            return PATCH_ASSEMBLY_FAILED;
        if (!own.AllConsumed())
            return PATCH_STREAM_LEFTOVER;
    }
    if (!elements->AllConsumed())
        return PATCH_STREAM_LEFTOVER;
    m_correctedElements.Discard();
    m_spareRoom.Discard();
    HandBackFreedMemory();
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::ApplyFinalDelta(const ByteSink &ensemble, ByteSource *delta,
                                                  ByteSink *output)
{
    const ByteSource pieces[] = {ByteSource(m_base, m_baseLength),
                                 ByteSource(ensemble.Data(), ensemble.Length())};
    uint32_t checksum = 0;
    if (!ApplyDeltaPatchOverPieces(pieces, 2, delta, output, &checksum, ApplyOptions{m_threads}))
        return PATCH_FAILED;
    return checksum == m_targetChecksum ? PATCH_OK : PATCH_CHECKSUM_MISMATCH;
}

// ---- entry points ----

namespace {

// oldFile is the mapping that old lies in, or none when old is memory of
// the caller's.
PatchStatus ApplyEnsemblePatch(ByteSource *old, ByteSource *patch, ByteSink *output,
                               const MappedFile *oldFile, const ApplyOptions &options)
{
    EnsemblePatchApplier applier;
    applier.SetBaseFile(oldFile);
    applier.SetThreads(options.threads);
    PatchStatus status = applier.ReadHeader(patch);
    if (status != PATCH_OK)
        return status;
    // A patch for another file is refused before its body is decompressed
    // or its element transformed: either may be large, and doing it beside
    // the checksum would cost its whole memory and time for a patch that is
    // refused anyway.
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

} // namespace

PatchStatus ApplyEnsemblePatchStreams(ByteSource *old, ByteSource *patch, ByteSink *output,
                                      const ApplyOptions &options)
{
    return ApplyEnsemblePatch(old, patch, output, nullptr, options);
}

PatchStatus ApplyEnsemblePatchFiles(const std::string &oldPath, const std::string &patchPath,
                                    const std::string &newPath, const ApplyOptions &options)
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
    status = ApplyEnsemblePatch(&old, &patch, &output, &oldFile, options);
    if (status != PATCH_OK)
        return status;
    // A short write must leave neither a truncated new file nor a damaged
    // earlier one behind.
    return replaceFile(newPath.c_str(), output.Data(), output.Length()) ? PATCH_OK
                                                                        : PATCH_FILE_ERROR;
}

} // namespace patchengine

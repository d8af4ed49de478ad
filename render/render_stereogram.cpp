// The host-facing stereogram generator: makes the working worlds and row arrays, runs the row synthesis over
// every row and writes the result at the output's bit depth, releasing everything it took on every path.
#include "render/render_stereogram.h"

#include "api/crt.h"
#include "api/effect_suites.h"
#include "render/pixels.h"
#include "shell/param_index.h"
#include "synthesis/geometry.h"
#include "render/host_resources.h"
#include "synthesis/pattern_sources.h"
#include "render/prepare_texture.h"
#include "synthesis/row_synthesis.h"

namespace {

bool usableWorld(const PF_EffectWorld &world) {
    return world.data != nullptr && world.width > 0 && world.height > 0;
}

// Unknown pattern choices render as Random Dots, the parameter's default.
A_long sanitizePattern(A_long pattern) {
    return (pattern == PATTERN_RANDOM_COLOR_DOTS || pattern == PATTERN_TEXTURE) ? pattern : PATTERN_RANDOM_DOTS;
}

PixelView8 viewOf(const PF_EffectWorld &world) {
    PixelView8 view;
    view.base = static_cast<const uint8_t *>(world.data);
    view.rowbytes = world.rowbytes;
    view.width = world.width;
    view.height = world.height;
    return view;
}

// Writes finished 8-bit rows into the output at its own depth by the widening rules; positions outside the
// output are skipped.
class OutputWriter {
public:
    OutputWriter(PF_EffectWorld *output, PF_PixelFormat format) : output_(output), format_(format) {}

    static bool Writable(PF_PixelFormat format) {
        return format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64 || format == PF_PixelFormat_ARGB128;
    }

    void WriteRow(A_long y, const PF_Pixel8 *row, A_long width) const {
        const A_long n = width < output_->width ? width : output_->width;
        if (n <= 0) return;
        if (format_ == PF_PixelFormat_ARGB32) {
            if (PF_Pixel8 *dst = GetPixel8(output_, 0, y)) memcpy(dst, row, size_t(n) * sizeof(PF_Pixel8));
        } else if (format_ == PF_PixelFormat_ARGB64) {
            if (PF_Pixel16 *dst = GetPixel16(output_, 0, y)) WidenRow8To16(row, dst, n);
        } else if (format_ == PF_PixelFormat_ARGB128) {
            if (PF_PixelFloat *dst = GetPixel32(output_, 0, y)) WidenRow8To32(row, dst, n);
        }
    }

private:
    PF_EffectWorld *output_;
    PF_PixelFormat format_;
};

// Frames with fewer working pixels than this are drawn on the calling thread: handing their rows out would cost
// about what it saves.
constexpr int64_t kSpreadMinWorkingPixels = int64_t(1) << 18;

// What one thread draws rows with: the synthesis's three arrays, and in deep projects the row of the depth map
// narrowed to 8 bits.
struct ThreadRows {
    RowArrays arrays;
    PF_Pixel8 *narrowDepth = nullptr;
};

// Everything one row needs besides its thread's arrays; shared read-only by every thread that draws rows.
struct RowPass {
    const StereogramGeometry *g = nullptr;
    const SeparationTable *table = nullptr;
    const PatternSource *source = nullptr;
    const PF_EffectWorld *depthIn = nullptr;  // the host's depth map, at the output's depth
    PF_EffectWorld *output = nullptr;
    const OutputWriter *writer = nullptr;
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    A_long w = 0;
    A_long rows = 0;
    bool writeDirect = false;
    // The arrays of every thread the host spreads rows over, by thread index, and how many there are.
    ThreadRows *threadRows = nullptr;
    A_long threads = 0;

    // The depth row y as the synthesis reads it: the host's own row in 8-bit projects, and in deep ones that row
    // narrowed into the thread's array, so that each deep row is read once, while it is in the cache, and no
    // 8-bit copy of the whole map is made. Null for a row the map does not have.
    const PF_Pixel8 *DepthRow(A_long y, PF_Pixel8 *narrow) const {
        if (format == PF_PixelFormat_ARGB128) {
            const PF_PixelFloat *deep = GetPixel32(depthIn, 0, y);
            if (deep == nullptr) return nullptr;
            NarrowRow32To8(deep, narrow, w);
            return narrow;
        }
        if (format == PF_PixelFormat_ARGB64) {
            const PF_Pixel16 *deep = GetPixel16(depthIn, 0, y);
            if (deep == nullptr) return nullptr;
            NarrowRow16To8(deep, narrow, w);
            return narrow;
        }
        return GetPixel8(depthIn, 0, y);
    }

    // Synthesizes row y and writes it to the output. Rows read only their own row of the depth map and write
    // only their own row of the output, so any number can be drawn at once.
    void Draw(A_long y, ThreadRows &mine) const {
        const PF_Pixel8 *depthRow = DepthRow(y, mine.narrowDepth);
        if (depthRow == nullptr) return;
        RowArrays &rows = mine.arrays;
        // An 8-bit output row that holds the whole picture row takes the averages directly; otherwise they
        // overwrite the front of rowColors, which the next row colours afresh anyway, and are written from there.
        PF_Pixel8 *direct = writeDirect ? GetPixel8(output, 0, y) : nullptr;
        SynthesizeRow(*g, *table, depthRow, y, *source, rows, direct != nullptr ? direct : rows.rowColors);
        if (direct == nullptr) writer->WriteRow(y, rows.rowColors, w);
    }
};

// iterate_generic with PF_Iterations_ONCE_PER_PROCESSOR: the call with index 0, of which there is exactly one,
// records how many threads the host has.
PF_Err countThreads(void *refcon, A_long, A_long i, A_long iterations) {
    if (i == 0) *static_cast<A_long *>(refcon) = iterations;
    return PF_Err_NONE;
}

// iterate_generic's function: row i on the arrays of the thread that runs it.
PF_Err drawRow(void *refcon, A_long thread_index, A_long i, A_long) {
    const RowPass *pass = static_cast<const RowPass *>(refcon);
    // A host that names a thread it did not count, or a row that is not one, has broken its promise.
    if (thread_index < 0 || thread_index >= pass->threads || i < 0 || i >= pass->rows) {
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    pass->Draw(i, pass->threadRows[thread_index]);
    return PF_Err_NONE;
}

// The most threads the effect gives arrays to; a host reporting more (or none) has sent nonsense.
constexpr A_long kMaxHostThreads = 1024;

// Draws every row through the host's threads: learns how many there are, gives each its own arrays (the first
// thread the caller's), and has the host call drawRow once per row. The host's error, if any, is returned.
PF_Err SpreadRows(const PF_Iterate8Suite2 *iterate, const PF_HandleSuite1 *handles, A_HandleSize rowBytes,
                  A_HandleSize narrowBytes, const ThreadRows &first, RowPass *pass) {
    A_long threads = 0;
    PF_Err err = iterate->iterate_generic(PF_Iterations_ONCE_PER_PROCESSOR, &threads, &countThreads);
    if (err != PF_Err_NONE) return err;
    if (threads < 1 || threads > kMaxHostThreads) return PF_Err_BAD_CALLBACK_PARAM;

    ThreadRows threadRows[kMaxHostThreads];
    threadRows[0] = first;
    LockedHandle others(handles);
    if (threads > 1) {
        const A_HandleSize perThread = 3 * rowBytes + narrowBytes;
        if (!others.Allocate(A_HandleSize(threads - 1) * perThread)) return PF_Err_OUT_OF_MEMORY;
        unsigned char *base = static_cast<unsigned char *>(others.address());
        for (A_long t = 1; t < threads; ++t) {
            unsigned char *mine = base + A_HandleSize(t - 1) * perThread;
            threadRows[t].arrays.leftLink = reinterpret_cast<int32_t *>(mine);
            threadRows[t].arrays.rightLink = reinterpret_cast<int32_t *>(mine + rowBytes);
            threadRows[t].arrays.rowColors = reinterpret_cast<PF_Pixel8 *>(mine + 2 * rowBytes);
            if (narrowBytes > 0) threadRows[t].narrowDepth = reinterpret_cast<PF_Pixel8 *>(mine + 3 * rowBytes);
        }
    }
    pass->threadRows = threadRows;
    pass->threads = threads;
    return iterate->iterate_generic(pass->rows, pass, &drawRow);
}

}  // namespace

PF_Err RenderStereogram(PF_InData *in_data, PF_OutData *out_data, PF_EffectWorld *output, const RenderInfo *info) {
    if (in_data == nullptr || output == nullptr || info == nullptr) return PF_Err_NONE;
    if (!usableWorld(info->depth_world)) return PF_Err_NONE;

    // Settings from the record, clamped to valid values so that a damaged record cannot crash the render.
    const A_long pattern = sanitizePattern(info->pattern);
    const A_long transform = info->texture_transform == TEXTURE_RESIZING ? TEXTURE_RESIZING : TEXTURE_CROPPING;
    const double period = SanitizePeriod(info->period);
    const bool textureInUse = pattern == PATTERN_TEXTURE && usableWorld(info->texture_world);
    // Texture chosen but none usable: the layer is to pass through, so nothing is drawn over it.
    if (pattern == PATTERN_TEXTURE && !textureInUse) return PF_Err_NONE;

    // Local copies of the host's descriptions: the record stays untouched and the host calls take non-const worlds.
    PF_EffectWorld depthIn = info->depth_world;
    PF_EffectWorld textureIn = info->texture_world;
    const A_long w = depthIn.width;
    const A_long h = depthIn.height;

    TextureSize textureSize;
    if (textureInUse) textureSize = PrepareTextureSize(transform, textureIn.width, textureIn.height, period);

    // Declared in reverse order of release: row arrays first, then the working world, then the texture's 8-bit
    // conversion, and the suites, acquired only when first needed, last of all.
    LateSuite<PF_HandleSuite1> handleSuite;
    LateSuite<PF_WorldSuite2> worldSuite;
    LateSuite<PF_Iterate8Suite2> iterateSuite;
    HostWorld texture8(in_data), textureWork(in_data);

    PF_Err err = PF_Err_NONE;
    if (textureInUse) err = textureWork.Create(textureSize.width, textureSize.height);
    if (err != PF_Err_NONE) return err;

    const StereogramGeometry g = ComputeGeometry(w, period, info->oversampling, info->stereogram_type);

    const PF_HandleSuite1 *handles = handleSuite.Acquire(in_data, kPFHandleSuite, kPFHandleSuiteVersion1, out_data);
    LockedHandle leftHandle(handles), rightHandle(handles), colorHandle(handles), narrowHandle(handles);
    const A_HandleSize rowBytes = A_HandleSize(g.W) * 4;
    if (!leftHandle.Allocate(rowBytes) || !rightHandle.Allocate(rowBytes) || !colorHandle.Allocate(rowBytes)) {
        return PF_Err_OUT_OF_MEMORY;
    }

    // Narrower than one strip: nothing to draw, and the output keeps what the host gave.
    if (!g.drawable()) return PF_Err_NONE;

    const double contrastFactor = ContrastFactor(info->dot_contrast);

    PF_PixelFormat format = PF_PixelFormat_INVALID;
    const PF_WorldSuite2 *worlds = worldSuite.Acquire(in_data, kPFWorldSuite, kPFWorldSuiteVersion2, out_data);
    err = worlds->PF_GetPixelFormat(output, &format);
    if (err != PF_Err_NONE) return err;

    // In deep projects the depth map and the texture have the output's depth, and the synthesis reads 8-bit
    // pixels. The texture is converted whole, for the host to scale; the depth map a row at a time as the rows
    // are drawn (RowPass::DepthRow), into an array of one row per thread.
    const bool deep = format == PF_PixelFormat_ARGB128 || format == PF_PixelFormat_ARGB64;
    const A_HandleSize narrowBytes = deep ? A_HandleSize(w) * A_HandleSize(sizeof(PF_Pixel8)) : 0;
    if (deep && !narrowHandle.Allocate(narrowBytes)) return PF_Err_OUT_OF_MEMORY;
    PF_EffectWorld *textureSource = &textureIn;
    if (deep && textureInUse) {
        auto convert = format == PF_PixelFormat_ARGB128 ? ConvertWorld32ToWorld8 : ConvertWorld16ToWorld8;
        err = convert(in_data, &textureIn, texture8.get());
        textureSource = texture8.get();
    }
    if (err == PF_Err_NONE && textureInUse) {
        err = PrepareTexture(in_data, textureSource, transform, period, textureWork.get());
    }
    if (err != PF_Err_NONE) return err;

    // An output in a format we cannot write gets nothing; computing its rows would change nothing visible.
    if (!OutputWriter::Writable(format)) return PF_Err_NONE;

    SeparationTable table;
    BuildSeparationTable(g, &table);
    const PatternSource source(g, pattern, contrastFactor, textureInUse ? viewOf(*textureWork.get()) : PixelView8());
    ThreadRows rows;
    rows.arrays.leftLink = static_cast<int32_t *>(leftHandle.address());
    rows.arrays.rightLink = static_cast<int32_t *>(rightHandle.address());
    rows.arrays.rowColors = static_cast<PF_Pixel8 *>(colorHandle.address());
    rows.narrowDepth = static_cast<PF_Pixel8 *>(narrowHandle.address());
    const OutputWriter writer(output, format);

    RowPass pass;
    pass.g = &g;
    pass.table = &table;
    pass.source = &source;
    pass.depthIn = &depthIn;
    pass.output = output;
    pass.writer = &writer;
    pass.format = format;
    pass.w = w;
    // Rows below the output would be computed only to be skipped, so the pass ends at the output's last row.
    pass.rows = h < output->height ? h : output->height;
    pass.writeDirect = format == PF_PixelFormat_ARGB32 && output->width >= w;

    // A frame worth spreading goes through the host's threads whenever the host offers them, however many it
    // has, so that the rows are drawn the same way on one thread as on many.
    if (int64_t(g.W) * pass.rows >= kSpreadMinWorkingPixels) {
        const PF_Iterate8Suite2 *iterate =
            iterateSuite.AcquireIfAvailable(in_data, kPFIterate8Suite, kPFIterate8SuiteVersion2);
        if (iterate != nullptr) return SpreadRows(iterate, handles, rowBytes, narrowBytes, rows, &pass);
    }
    for (A_long y = 0; y < pass.rows; ++y) pass.Draw(y, rows);
    return PF_Err_NONE;
}

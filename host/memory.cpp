// The memory the stand-in host gives the effect: worlds (padded rows, marker bytes, checked when taken back),
// their callbacks, and the handle suite. Each call is logged with its result and can be made to fail by a fault.
#include "host/host_impl.h"
#include "host/huge_pages.h"
#include "host/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace vbhost {

namespace {

// Pixel bytes of worlds the effect did not ask to have cleared, and of row padding: recognisable garbage, so
// that code reading either shows up in a picture or a test.
constexpr unsigned char kUnclearedByte = 0xCD;
constexpr unsigned char kPaddingByte = 0xA5;
// What the pixels of a world the host takes back are overwritten with before they are freed: a read after the
// check-in sees these, where it does not stop at the sanitizers' use-after-free check.
constexpr unsigned char kTakenBackByte = 0xDB;
// Larger handle requests than this count as memory being short (and keep sanitizers from aborting on them).
constexpr A_HandleSize kMaxHandleBytes = A_HandleSize(1) << 32;

}  // namespace

// ---------------------------------------------------------------- worlds

WorldRec *Host::Impl::NewWorldLocked(int width, int height, Depth depth, WorldOwner owner, WorldFill fill,
                                     PF_Err *err) {
    *err = PF_Err_NONE;
    if (width <= 0 || height <= 0 || width > PF_MAX_WORLD_WIDTH || height > PF_MAX_WORLD_HEIGHT) {
        *err = PF_Err_BAD_CALLBACK_PARAM;
        return nullptr;
    }
    // Padding is kept a multiple of 4 so that float channels stay aligned.
    const int padding = opts.row_padding_bytes > 0 ? (opts.row_padding_bytes + 3) / 4 * 4 : 0;
    const std::size_t row_pixels = std::size_t(width) * PixelSize(depth);
    const std::size_t rowbytes = row_pixels + std::size_t(padding);
    const std::size_t bytes = rowbytes * std::size_t(height);
    auto rec = std::make_unique<WorldRec>();
    unsigned char *data = nullptr;
    if (opts.lend_in_place && padding == 0 && owner == WorldOwner::kHost && fill == WorldFill::kZero) {
        // Zeros in memory that can later be handed over whole, as a packed output.
        try {
            ReserveFresh(rec->bytes, bytes);
            rec->bytes.resize(bytes);
        } catch (const std::bad_alloc &) {
            *err = PF_Err_OUT_OF_MEMORY;
            return nullptr;
        }
        data = rec->bytes.data();
    } else {
        rec->memory.reset(new (std::nothrow) unsigned char[bytes]);
        if (!rec->memory) {
            *err = PF_Err_OUT_OF_MEMORY;
            return nullptr;
        }
        data = rec->memory.get();
        AdviseHugePages(data, bytes);
        // Every byte is written once: the pixels as asked, the padding with its own pattern.
        for (int y = 0; y < height; ++y) {
            unsigned char *row = data + std::size_t(y) * rowbytes;
            if (fill != WorldFill::kNone) std::memset(row, fill == WorldFill::kZero ? 0 : kUnclearedByte, row_pixels);
            std::memset(row + row_pixels, kPaddingByte, rowbytes - row_pixels);
        }
    }
    rec->depth = depth;
    rec->owner = owner;
    PF_EffectWorld &d = rec->desc;
    d.world_flags = PF_WorldFlag_WRITEABLE | (depth == Depth::k8 ? 0 : PF_WorldFlag_DEEP);
    d.data = data;
    d.rowbytes = A_long(rowbytes);
    d.width = width;
    d.height = height;
    d.extent_hint = PF_LRect{0, 0, width, height};
    d.pix_aspect_ratio = PF_RationalScale{1, 1};
    WorldRec *out = rec.get();
    worlds[d.data] = std::move(rec);
    return out;
}

namespace {

bool paddingIntact(const WorldRec &rec) {
    const PF_EffectWorld &d = rec.desc;
    const std::size_t used = std::size_t(d.width) * PixelSize(rec.depth);
    for (int y = 0; y < d.height; ++y) {
        const unsigned char *row = static_cast<const unsigned char *>(d.data) + std::size_t(y) * d.rowbytes;
        for (std::size_t i = used; i < std::size_t(d.rowbytes); ++i)
            if (row[i] != kPaddingByte) return false;
    }
    return true;
}

// True when a lent world's pixels are still those it was filled from.
bool lentPixelsIntact(const WorldRec &rec) {
    const PF_EffectWorld &d = rec.desc;
    const std::size_t used = rec.lent->row_bytes();
    const unsigned char *lent = rec.lent->bytes.get();
    for (int y = 0; y < d.height; ++y) {
        const unsigned char *row = static_cast<const unsigned char *>(d.data) + std::size_t(y) * d.rowbytes;
        if (lent != nullptr) {
            if (std::memcmp(row, lent + used * std::size_t(y), used) != 0) return false;
        } else if (used > 0) {
            // All zeros: the first byte is, and every byte equals the one before it. memcmp compares the row
            // with itself shifted by one at its own speed, where a loop over bytes took a few ms per frame.
            if (row[0] != 0 || std::memcmp(row, row + 1, used - 1) != 0) return false;
        }
    }
    return true;
}

}  // namespace

void Host::Impl::FreeWorldLocked(const void *data) {
    auto it = worlds.find(data);
    if (it == worlds.end()) return;
    const WorldRec &rec = *it->second;
    if (!rec.in_place && (!paddingIntact(rec) || (rec.lent && !lentPixelsIntact(rec)))) ++damaged_worlds;
    if (rec.lent && rec.memory) std::memset(rec.memory.get(), kTakenBackByte, std::size_t(rec.desc.rowbytes) * rec.desc.height);
    worlds.erase(it);
}

bool Host::Impl::DepthOfLocked(const void *data, Depth *depth) const {
    auto it = worlds.find(data);
    if (it == worlds.end()) return false;
    *depth = it->second->depth;
    return true;
}

bool Host::Impl::ValidWorldLocked(const PF_EffectWorld *world, Depth *depth) const {
    if (world == nullptr || world->data == nullptr) return false;
    auto it = worlds.find(world->data);
    if (it == worlds.end()) return false;
    const PF_EffectWorld &own = it->second->desc;
    if (world->width < 0 || world->height < 0 || world->width > own.width || world->height > own.height ||
        world->rowbytes != own.rowbytes)
        return false;
    *depth = it->second->depth;
    return true;
}

WorldRec *Host::Impl::WorldFromImageLocked(const Image &image) {
    PF_Err err = PF_Err_NONE;
    WorldRec *rec = NewWorldLocked(image.width, image.height, image.depth, WorldOwner::kHost, WorldFill::kNone, &err);
    if (rec) WritePixels(rec->desc, rec->depth, image);
    return rec;
}

WorldRec *Host::Impl::LentWorldLocked(const std::shared_ptr<const LayerPixels> &pixels) {
    const std::size_t size = pixels->row_bytes() * std::size_t(pixels->height);
    if (opts.lend_in_place && size > 0 && pixels->width <= PF_MAX_WORLD_WIDTH &&
        pixels->height <= PF_MAX_WORLD_HEIGHT) {
        auto rec = std::make_unique<WorldRec>();
        const unsigned char *data = pixels->bytes.get();
        if (data == nullptr) {
            rec->zeros = std::make_unique<ZeroPages>(size);
            data = rec->zeros->data();
        }
        // Lent twice at once (one layer behind two parameters), the second gets a copy: worlds are known by
        // their pixels' address.
        if (data != nullptr && worlds.count(data) == 0) {
            rec->depth = pixels->depth;
            rec->owner = WorldOwner::kHost;
            rec->in_place = true;
            rec->lent = pixels;
            PF_EffectWorld &d = rec->desc;
            d.world_flags = PF_WorldFlag_WRITEABLE | (pixels->depth == Depth::k8 ? 0 : PF_WorldFlag_DEEP);
            // The effect only reads a layer it is lent; the host's own pixels stay constant for it.
            d.data = const_cast<unsigned char *>(data);
            d.rowbytes = A_long(pixels->row_bytes());
            d.width = pixels->width;
            d.height = pixels->height;
            d.extent_hint = PF_LRect{0, 0, pixels->width, pixels->height};
            d.pix_aspect_ratio = PF_RationalScale{1, 1};
            WorldRec *out = rec.get();
            worlds[d.data] = std::move(rec);
            return out;
        }
    }
    PF_Err err = PF_Err_NONE;
    WorldRec *rec =
        NewWorldLocked(pixels->width, pixels->height, pixels->depth, WorldOwner::kHost, WorldFill::kNone, &err);
    if (rec) {
        const std::size_t used = pixels->row_bytes();
        const unsigned char *from = pixels->bytes.get();
        for (int y = 0; y < pixels->height; ++y) {
            unsigned char *row = static_cast<unsigned char *>(rec->desc.data) + std::size_t(y) * rec->desc.rowbytes;
            if (from != nullptr) std::memcpy(row, from + used * std::size_t(y), used);
            else std::memset(row, 0, used);
        }
        rec->lent = pixels;
    }
    return rec;
}

#if defined(_WIN32)
ZeroPages::ZeroPages(std::size_t bytes) : bytes_(bytes) {
    data_ = static_cast<unsigned char *>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY));
}
ZeroPages::~ZeroPages() {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
}
#else
ZeroPages::ZeroPages(std::size_t bytes) : bytes_(bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
}
ZeroPages::~ZeroPages() {
    if (data_) munmap(data_, bytes_);
}
#endif

PF_Err Host::Impl::NewWorld(PF_ProgPtr ref, A_long w, A_long h, PF_NewWorldFlags flags, PF_EffectWorld *world) {
    PF_Err err = Fire("new_world");
    if (!err && (Context(ref) == nullptr || world == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // Without the clear flag nothing is promised: garbage, so that a read before a write shows, unless the
        // caller trusts the effect (lend_in_place), which then pays for no fill at all.
        const WorldFill uncleared = opts.lend_in_place ? WorldFill::kNone : WorldFill::kGarbage;
        WorldRec *rec = NewWorldLocked(w, h, Depth::k8, WorldOwner::kPluginNewWorld,
                                       (flags & PF_NewWorldFlag_CLEAR_PIXELS) ? WorldFill::kZero : uncleared, &err);
        if (rec) *world = rec->desc;
    }
    Log("new_world", err);
    return err;
}

PF_Err Host::Impl::DisposeWorld(PF_ProgPtr ref, PF_EffectWorld *world) {
    PF_Err err = Fire("dispose_world");
    if (!err && (Context(ref) == nullptr || world == nullptr || world->data == nullptr))
        err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = worlds.find(world->data);
        // Only worlds the effect made itself are its to dispose of; a second dispose finds nothing.
        if (it == worlds.end() || it->second->owner != WorldOwner::kPluginNewWorld)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            FreeWorldLocked(world->data);
    }
    Log("dispose_world", err);
    return err;
}

PF_Err Host::Impl::Copy(PF_ProgPtr ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r, PF_Rect *dst_r) {
    PF_Err err = Fire("copy");
    Depth sd = Depth::k8, dd = Depth::k8;
    if (!err && Context(ref) == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        if (!ValidWorldLocked(src, &sd) || !ValidWorldLocked(dst, &dd)) err = PF_Err_BAD_CALLBACK_PARAM;
    }
    if (!err) err = CopyPixels(*src, sd, src_r, *dst, dd, dst_r);
    Log("copy", err);
    return err;
}

PF_Err Host::Impl::TransformWorld(PF_ProgPtr ref, PF_Quality quality, PF_ModeFlags, PF_Field,
                                  const PF_EffectWorld *src, const PF_CompositeMode *, const PF_MaskWorld *,
                                  const PF_FloatMatrix *matrices, A_long num_matrices, PF_Boolean src2dst,
                                  const PF_Rect *dest_rect, PF_EffectWorld *dst) {
    PF_Err err = Fire("transform_world");
    Depth sd = Depth::k8, dd = Depth::k8;
    if (!err && (Context(ref) == nullptr || matrices == nullptr || num_matrices < 1)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        if (!ValidWorldLocked(src, &sd) || !ValidWorldLocked(dst, &dd)) err = PF_Err_BAD_CALLBACK_PARAM;
    }
    // Motion blur over several matrices is not offered: the first matrix is the transform.
    if (!err) err = ::vbhost::TransformWorld(*src, sd, matrices[0], src2dst != 0, dest_rect, *dst, dd, quality);
    Log("transform_world", err);
    return err;
}

// ---------------------------------------------------------------- handle suite

PF_Handle Host::Impl::NewHandle(A_HandleSize size) {
    PF_Err err = Fire("host_new_handle");
    PF_Handle handle = nullptr;
    if (!err && size > kMaxHandleBytes) err = PF_Err_OUT_OF_MEMORY;
    if (!err) {
        auto rec = std::make_unique<HandleRec>();
        const std::size_t bytes = size > 0 ? std::size_t(size) : 1;
        rec->memory.reset(new (std::nothrow) unsigned char[bytes]);
        if (!rec->memory) {
            err = PF_Err_OUT_OF_MEMORY;
        } else {
            // Not cleared, as a real host's handles are not: garbage shows up where code relies on zeros.
            std::memset(rec->memory.get(), kUnclearedByte, bytes);
            rec->master = rec->memory.get();
            rec->size = size;
            handle = &rec->master;
            std::lock_guard<std::mutex> lock(mu);
            handles[handle] = std::move(rec);
        }
    }
    Log("host_new_handle", err);
    return handle;
}

void *Host::Impl::LockHandle(PF_Handle h) {
    PF_Err err = Fire("host_lock_handle");
    void *address = nullptr;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        if (it == handles.end()) {
            err = PF_Err_BAD_CALLBACK_PARAM;
        } else {
            ++it->second->locks;
            address = it->second->master;
        }
    }
    Log("host_lock_handle", err);
    return address;
}

void Host::Impl::UnlockHandle(PF_Handle h) {
    PF_Err err = Fire("host_unlock_handle");
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        if (it == handles.end() || it->second->locks == 0)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            --it->second->locks;
    }
    Log("host_unlock_handle", err);
}

void Host::Impl::DisposeHandle(PF_Handle h) {
    PF_Err err = Fire("host_dispose_handle");
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(h);
        if (it == handles.end())
            err = PF_Err_BAD_CALLBACK_PARAM;  // null, foreign, or already disposed
        else
            handles.erase(it);
    }
    Log("host_dispose_handle", err);
}

}  // namespace vbhost

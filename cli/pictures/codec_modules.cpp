// The TIFF and OpenEXR readers and writers behind codecs.h, done by codec modules beside the program
// (vellumbra-tiff.so, vellumbra-exr.so) that are loaded on first use, so that starting the program does not load
// libtiff, OpenEXR and the libraries they need.
#include "cli/pictures/codec_module.h"
#include "cli/pictures/codecs.h"

#include <cstdint>
#include <exception>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace vbcli::codec {

namespace {

// The folder of the running program, where its modules are.
std::string programFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    const std::string path(buf);
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A codec module once loaded (for the whole process: never unloaded), or why it could not be.
struct CodecModule {
    const VbCodecModule *api = nullptr;
    std::string failure;
};

CodecModule loadModule(const char *file) {
    CodecModule module;
    const std::string path = programFolder() + "/" + file;
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = ::dlerror();
        module.failure = why ? why : path + ": cannot be opened";
        return module;
    }
    const auto entry = reinterpret_cast<VbCodecEntry>(::dlsym(handle, VB_CODEC_ENTRY_NAME));
    if (entry == nullptr) {
        const char *why = ::dlerror();
        module.failure = why ? why : path + ": no " VB_CODEC_ENTRY_NAME;
        ::dlclose(handle);
        return module;
    }
    const VbCodecModule *api = entry();
    if (api == nullptr || api->abi_version != VB_CODEC_ABI_VERSION) {
        module.failure = path + ": built for another version of vellumbra";
        ::dlclose(handle);
        return module;
    }
    module.api = api;
    return module;
}

// The module's functions, or the ImageError that says why there are none: "cannot read 'a.exr': OpenEXR support
// (vellumbra-exr.so) could not be loaded: <the loader's reason>".
const VbCodecModule &available(const CodecModule &module, const char *format, const char *file, const char *action,
                               const std::string &path) {
    if (module.api == nullptr)
        throw ImageError(std::string(action) + " '" + path + "': " + format + " support (" + file +
                         ") could not be loaded: " + module.failure);
    return *module.api;
}

// Each module is loaded by the first thread that needs it, once; the others wait for it (a function's static).
const VbCodecModule &exrModule(const char *action, const std::string &path) {
    static const CodecModule module = loadModule("vellumbra-exr.so");
    return available(module, "OpenEXR", "vellumbra-exr.so", action, path);
}

const VbCodecModule &tiffModule(const char *action, const std::string &path) {
    static const CodecModule module = loadModule("vellumbra-tiff.so");
    return available(module, "TIFF", "vellumbra-tiff.so", action, path);
}

constexpr const char *kRead = "cannot read";
constexpr const char *kWrite = "cannot write";

// The picture a module reads into: its callbacks check the size and make the samples as the file delivers them;
// what they throw is kept here and thrown again once the module has returned.
class PictureSink {
public:
    PictureSink(const std::string &path, const char *depth_channel, std::string *depth_source)
        : path_(path), depth_source_(depth_source) {
        sink_.context = this;
        sink_.depth_channel = depth_channel;
        sink_.depth_source = [](void *self, const char *channel) {
            return static_cast<PictureSink *>(self)->guard([&](PictureSink &s) {
                if (s.depth_source_ != nullptr) *s.depth_source_ = channel != nullptr ? channel : "";
            });
        };
        sink_.check_size = [](void *self, std::int64_t w, std::int64_t h) {
            return static_cast<PictureSink *>(self)->guard([&](PictureSink &s) { CheckSize(s.path_, w, h); });
        };
        sink_.begin = [](void *self, int w, int h, int c, int bits, float **samples) {
            return static_cast<PictureSink *>(self)->guard([&](PictureSink &s) {
                s.picture_ = GrowingPicture(w, h, c, bits);
                *samples = s.picture_.data.data();
            });
        };
        sink_.grow_rows = [](void *self, std::int64_t rows) {
            return static_cast<PictureSink *>(self)->guard([&](PictureSink &s) { GrowRows(s.picture_, rows); });
        };
    }

    // The callbacks find the sink by its address.
    PictureSink(const PictureSink &) = delete;
    PictureSink &operator=(const PictureSink &) = delete;

    Picture read(const VbCodecModule &module) {
        char error[1024] = "";
        const int status = module.read(path_.c_str(), &sink_, error, sizeof error);
        if (status == VB_CODEC_REFUSED && failure_) std::rethrow_exception(failure_);
        if (status != VB_CODEC_OK) throw ImageError(std::string(kRead) + " '" + path_ + "': " + error);
        return std::move(picture_);
    }

private:
    template <typename Step>
    int guard(Step step) noexcept {
        try {
            step(*this);
            return 0;
        } catch (...) {
            failure_ = std::current_exception();
            return 1;
        }
    }

    std::string path_;
    std::string *depth_source_;
    Picture picture_;
    VbPictureSink sink_{};
    std::exception_ptr failure_;
};

void write(const VbCodecModule &module, const std::string &path, const std::string &tmp, const Picture &pic,
           int bits) {
    const VbPictureView view{pic.width, pic.height, pic.channels, pic.data.data()};
    char error[1024] = "";
    if (module.write(tmp.c_str(), &view, bits, error, sizeof error) != VB_CODEC_OK)
        throw ImageError(std::string(kWrite) + " '" + path + "': " + error);
}

}  // namespace

Picture ReadExr(const std::string &path, const char *depth_channel, std::string *depth_source) {
    return PictureSink(path, depth_channel, depth_source).read(exrModule(kRead, path));
}

void WriteExr(const std::string &path, const std::string &tmp, const Picture &pic, int bits) {
    write(exrModule(kWrite, path), path, tmp, pic, bits);
}

Picture ReadTiff(const std::string &path) { return PictureSink(path, nullptr, nullptr).read(tiffModule(kRead, path)); }

void WriteTiff(const std::string &path, const std::string &tmp, const Picture &pic, int bits) {
    write(tiffModule(kWrite, path), path, tmp, pic, bits);
}

}  // namespace vbcli::codec

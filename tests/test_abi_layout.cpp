// The built plug-in module against the host's published byte offsets, with records laid out by hand from those
// numbers rather than from our declarations: what the loaded module reads and writes must land where the host
// looks. (Our declarations themselves are pinned at compile time by tests/abi_layout_checks.h.)
#include "tests/abi_layout_checks.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "shell/identity.h"

namespace {

// A record of the host's published size as plain bytes, 8-aligned as the host allocates it.
template <std::size_t N>
struct alignas(8) RawRecord {
    unsigned char bytes[N];
    explicit RawRecord(unsigned char fill) { std::memset(bytes, fill, N); }
    template <typename T>
    T Read(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    }
    template <typename T>
    void Write(std::size_t offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof value);
    }
};

// Published offsets, written out here rather than taken from our headers.
constexpr std::size_t kInDataSize = 408, kOutDataSize = 408, kUtilCallbacksSize = 552;
constexpr std::size_t kInUtils = 176;
constexpr std::size_t kOutMyVersion = 0, kOutOutFlags = 96, kOutReturnMsg = 100, kOutOutFlags2 = 400;
constexpr std::size_t kUtilsAnsiSprintf = 328;

int g_sprintf_calls = 0;
int FormatForTest(char *dst, const char *fmt, ...) {
    ++g_sprintf_calls;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(dst, 256, fmt, ap);
    va_end(ap);
    return n;
}

class PublishedOffsets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.ok()) << module_.error();
        g_sprintf_calls = 0;
    }
    PF_Err Send(PF_Cmd cmd, void *in_data, void *out_data) {
        return module_.effect_main()(cmd, static_cast<PF_InData *>(in_data), static_cast<PF_OutData *>(out_data),
                                     nullptr, nullptr, nullptr);
    }
    vbhost::Module module_{VELLUMBRA_PLUGIN_PATH};
};

TEST_F(PublishedOffsets, GlobalSetupWritesVersionAndFlagsWhereTheHostReadsThem) {
    RawRecord<kInDataSize> in(0);
    RawRecord<kOutDataSize> out(0);
    ASSERT_EQ(Send(PF_Cmd_GLOBAL_SETUP, in.bytes, out.bytes), PF_Err_NONE);
    EXPECT_EQ(out.Read<std::uint32_t>(kOutMyVersion), vellumbra::kIdentity.my_version);
    EXPECT_EQ(out.Read<std::int32_t>(kOutOutFlags), vellumbra::kIdentity.out_flags);
    const std::int32_t flags2 = out.Read<std::int32_t>(kOutOutFlags2);
    EXPECT_EQ(flags2, vellumbra::kIdentity.out_flags2);
    // Smart render (bit 10), float colour (bit 12) and threaded rendering (bit 27), by the published bits.
    for (int bit : {10, 12, 27}) EXPECT_NE(flags2 & (1 << bit), 0) << "out_flags2 bit " << bit;
    // Deep colour (bit 25) in out_flags.
    EXPECT_NE(out.Read<std::int32_t>(kOutOutFlags) & (1 << 25), 0);
}

TEST_F(PublishedOffsets, AboutFormatsThroughTheAnsiSprintfSlotIntoTheReturnMessage) {
    RawRecord<kUtilCallbacksSize> utils(0);
    utils.Write<int (*)(char *, const char *, ...)>(kUtilsAnsiSprintf, &FormatForTest);
    RawRecord<kInDataSize> in(0);
    in.Write<void *>(kInUtils, utils.bytes);
    RawRecord<kOutDataSize> out(0);
    ASSERT_EQ(Send(PF_Cmd_ABOUT, in.bytes, out.bytes), PF_Err_NONE);
    EXPECT_EQ(g_sprintf_calls, 1);
    const std::string message(reinterpret_cast<const char *>(out.bytes + kOutReturnMsg));
    EXPECT_EQ(message.rfind(vellumbra::kIdentity.name, 0), 0u) << message;
    // Nothing written before the message or past its 256 bytes.
    for (std::size_t i = 0; i < kOutReturnMsg; ++i) ASSERT_EQ(out.bytes[i], 0) << "byte " << i;
    for (std::size_t i = kOutReturnMsg + 256; i < kOutDataSize; ++i) ASSERT_EQ(out.bytes[i], 0) << "byte " << i;
}

}  // namespace

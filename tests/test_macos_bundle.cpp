// Structural checks of the macOS deliverable Vellumbra.plugin, which cannot be loaded here: the universal Mach-O
// file and its x86_64 and arm64 slices (type, exports, imports, minimum macOS version, the arm64 slice's ad-hoc
// code signature with its page hashes recomputed here), the bundle's files, Info.plist and the property list in
// the resource file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resources/pipl.h"
#include "shell/identity.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Taken from a build-defined macro; every other bundle path in this file is built from kContents.
const std::string kBundle = VELLUMBRA_MACOS_BUNDLE;
const std::string kContents = kBundle + "/Contents";

// An unopenable file comes back as an empty vector, so callers treat empty as missing. An existing
// file of zero length looks the same.
Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opens the file for reading, so a file that exists but cannot be read counts as missing.
bool FileExists(const std::string &path) { return std::ifstream(path).good(); }

// Bounds-checked reads; a read past the end fails the test that made it and yields 0.
struct Reader {
    // Held by reference: a Reader must not outlive the vector it reads.
    const Bytes &b;
    bool big_endian;
    // Sticky: once any read fails it stays false. The parsing loops check it and stop, so one bad
    // offset does not cascade into a flood of failures.
    bool ok = true;

    // Assembles `count` bytes at `at` into one number in the reader's byte order, after a range
    // check. The check includes `at + count < at`, which catches wraparound of the sum. Example:
    // bytes 01 02 read big-endian give 0x0102, and little-endian give 0x0201. `count` must be at
    // most 8, or the high bytes shift out of the 64-bit result.
    std::uint64_t Uint(std::size_t at, int count) {
        if (at + count > b.size() || at + count < at) {
            ok = false;
            ADD_FAILURE() << "read of " << count << " bytes at " << at << " beyond the end (" << b.size() << ")";
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i) {
            // Big-endian takes the bytes in order and little-endian takes them from the last one
            // backwards. Either way the most significant byte is shifted in first.
            const std::uint8_t byte = b[at + (big_endian ? i : count - 1 - i)];
            v = (v << 8) | byte;
        }
        return v;
    }
    std::uint32_t U32(std::size_t at) { return static_cast<std::uint32_t>(Uint(at, 4)); }
    std::uint16_t U16(std::size_t at) { return static_cast<std::uint16_t>(Uint(at, 2)); }
    // Collects bytes up to the NUL. If the buffer ends first, it records a failure and returns the
    // partial text.
    std::string CString(std::size_t at) {
        std::string s;
        while (at < b.size() && b[at] != 0) s.push_back(static_cast<char>(b[at++]));
        if (at >= b.size()) {
            ok = false;
            ADD_FAILURE() << "unterminated string";
        }
        return s;
    }
    // Decodes a ULEB128 number and advances `at` past it through the reference, so callers
    // continue right after it. Example: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
    // At most ten bytes are taken (shifts 0 to 63). Running off the end, or ten bytes that all
    // carry the continuation bit, fails.
    std::uint64_t Uleb(std::size_t &at) {
        std::uint64_t v = 0;
        for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
            const std::uint8_t byte = b[at++];
            v |= std::uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return v;
        }
        ok = false;
        ADD_FAILURE() << "bad ULEB128 number";
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Mach-O

struct Segment {
    // From an LC_SEGMENT_64 command. `fileoff` and `filesize` are offsets within the slice, not
    // within the universal file.
    std::string name;
    std::uint64_t fileoff = 0, filesize = 0;
};

// Filled by ParseMachO. If the magic is not that of a little-endian 64-bit Mach-O file, everything
// except `magic` stays zero or empty.
struct MachO {
    std::uint32_t magic = 0, cputype = 0, cpusubtype = 0, filetype = 0;
    std::vector<std::string> dylibs;  // LC_LOAD_DYLIB in order: library ordinal i is dylibs[i - 1]
    // External symbols defined in a section and not private-extern. The tests compare this and
    // trie_exports with the same set, so each list checks the other.
    std::set<std::string> symtab_exports;
    // Names that reach a terminal node of the export trie.
    std::set<std::string> trie_exports;
    struct Undefined {
        std::string name;
        // Library ordinal taken from the high byte of n_desc. The import test treats values below
        // 1 as unbound and requires values up to dylibs.size().
        int ordinal;
    };
    std::vector<Undefined> undefined;
    std::vector<Segment> segments;
    // Minimum macOS version as the loader reads it (xxxx.yy.zz in nibbles), from LC_BUILD_VERSION or
    // LC_VERSION_MIN_MACOSX; platform 1 is macOS (the older command implies it).
    std::uint32_t min_os = 0, platform = 0;
    // Counts LC_BUILD_VERSION and LC_VERSION_MIN_MACOSX together, so a test can demand exactly
    // one. If both are present, the later one's values win.
    int version_commands = 0;
    // LC_CODE_SIGNATURE: where the signature lies in the file; whether it is the last load command.
    bool signed_ = false, signature_command_last = false;
    // Both are relative to the start of the slice.
    std::uint32_t signature_offset = 0, signature_size = 0;

    // Returns the first segment with that name, or nullptr. The pointer is only valid while this
    // MachO and its `segments` vector are unchanged.
    const Segment *FindSegment(const std::string &name) const {
        for (const Segment &s : segments)
            if (s.name == name) return &s;
        return nullptr;
    }
};

// Depth-first walk of the export trie. A node holds a ULEB terminal size, the terminal info, a
// one-byte child count, then per child a NUL-terminated edge label and the ULEB offset of the
// child from the trie start. A name is the concatenation of edge labels from the root. Example: an
// edge "_" to a node with edges "EffectMain" and "PluginDataEntryFunction", both terminal, yields
// those two underscore names. The depth cap stops cycles and runaway recursion, and `node >= size`
// keeps child offsets inside the trie.
void WalkExportTrie(Reader &r, std::size_t trie, std::size_t size, std::size_t node, const std::string &prefix,
                    std::set<std::string> *out, int depth) {
    if (depth > 64 || node >= size || !r.ok) {
        ADD_FAILURE() << "export trie malformed at node " << node;
        return;
    }
    std::size_t at = trie + node;
    const std::uint64_t terminal = r.Uleb(at);
    if (terminal > 0) out->insert(prefix);
    // The terminal info (flags and address) is skipped, because only names are collected.
    at += terminal;
    const std::uint64_t children = r.Uint(at, 1);
    ++at;
    for (std::uint64_t i = 0; i < children && r.ok; ++i) {
        const std::string edge = r.CString(at);
        at += edge.size() + 1;
        const std::uint64_t child = r.Uleb(at);
        WalkExportTrie(r, trie, size, static_cast<std::size_t>(child), prefix + edge, out, depth + 1);
    }
}

// Reads the header little-endian. After the 32-byte header it walks `ncmds` load commands by their
// own sizes, then the symbol table, then the export trie. The symbol table and the trie are read
// last because the commands locating them may come in any order.
MachO ParseMachO(const Bytes &b) {
    MachO m;
    Reader r{b, false};
    m.magic = r.U32(0);
    if (m.magic != 0xFEEDFACFu) return m;
    m.cputype = r.U32(4);
    m.cpusubtype = r.U32(8) & 0x00FFFFFFu;  // the high byte holds capability bits
    m.filetype = r.U32(12);
    const std::uint32_t ncmds = r.U32(16);
    // Load commands follow the 32-byte mach_header_64.
    std::size_t at = 32;
    std::uint32_t symoff = 0, nsyms = 0, stroff = 0, strsize = 0, export_off = 0, export_size = 0;
    for (std::uint32_t i = 0; i < ncmds && r.ok; ++i) {
        const std::uint32_t cmd = r.U32(at), size = r.U32(at + 4);
        switch (cmd) {
            case 0x19: {  // LC_SEGMENT_64
                Segment seg;
                // segname is a 16-byte field at offset 8 that has no NUL when the name fills it,
                // hence both limits.
                for (std::size_t k = 0; k < 16 && at + 8 + k < b.size() && b[at + 8 + k] != 0; ++k)
                    seg.name.push_back(static_cast<char>(b[at + 8 + k]));
                // In segment_command_64, fileoff is at 40 and filesize at 48.
                seg.fileoff = r.Uint(at + 40, 8);
                seg.filesize = r.Uint(at + 48, 8);
                m.segments.push_back(seg);
                break;
            }
            case 0x32:  // LC_BUILD_VERSION
                m.platform = r.U32(at + 8), m.min_os = r.U32(at + 12);
                ++m.version_commands;
                break;
            case 0x24:  // LC_VERSION_MIN_MACOSX
                m.platform = 1, m.min_os = r.U32(at + 8);
                ++m.version_commands;
                break;
            case 0x1D:  // LC_CODE_SIGNATURE
                m.signed_ = true;
                m.signature_offset = r.U32(at + 8), m.signature_size = r.U32(at + 12);
                // Compares by index, so the flag says whether this command is the final one of the
                // `ncmds`.
                m.signature_command_last = i + 1 == ncmds;
                break;
            case 0x2:  // LC_SYMTAB
                symoff = r.U32(at + 8), nsyms = r.U32(at + 12), stroff = r.U32(at + 16), strsize = r.U32(at + 20);
                break;
            case 0xC:  // LC_LOAD_DYLIB
                // The name's offset stored at +8 counts from the start of this command, not from
                // the file.
                m.dylibs.push_back(r.CString(at + r.U32(at + 8)));
                break;
            case 0x80000022:  // LC_DYLD_INFO_ONLY
                // In dyld_info_command the export info is the last pair of fields. If both export
                // commands are present, whichever comes later sets the range.
                export_off = r.U32(at + 40), export_size = r.U32(at + 44);
                break;
            case 0x80000033:  // LC_DYLD_EXPORTS_TRIE
                export_off = r.U32(at + 8), export_size = r.U32(at + 12);
                break;
            default:
                break;
        }
        // Size is checked after the switch. A size below 8 could stall or misalign the walk, so
        // the walk stops there, keeping whatever this command already contributed.
        if (size < 8) {
            ADD_FAILURE() << "load command " << i << " has size " << size;
            break;
        }
        at += size;
    }
    // nlist_64 entries are 16 bytes: n_strx at 0, n_type at 4, n_sect at 5, n_desc at 6, n_value
    // at 8.
    for (std::uint32_t i = 0; i < nsyms && r.ok; ++i) {
        const std::size_t entry = symoff + std::size_t(i) * 16;
        const std::uint32_t strx = r.U32(entry);
        const std::uint8_t type = static_cast<std::uint8_t>(r.Uint(entry + 4, 1));
        const std::uint16_t desc = r.U16(entry + 6);
        // A bad string index skips only this symbol, so the rest are still classified.
        if (strx >= strsize) {
            ADD_FAILURE() << "symbol " << i << " names string " << strx << " beyond the table";
            continue;
        }
        const std::string name = r.CString(stroff + strx);
        // In n_type, 0xE0 marks debugging (stab) entries, 0x10 private extern, 0x01 external, and
        // 0x0E holds the kind (0 undefined, 0xE defined in a section).
        const bool stab = type & 0xE0, private_ext = type & 0x10, external = type & 0x01;
        const int kind = type & 0x0E;
        if (stab || !external) continue;
        if (kind == 0x0) {
            // Under the two-level namespace the library ordinal sits in the high byte of n_desc.
            m.undefined.push_back({name, (desc >> 8) & 0xFF});
        } else if (kind == 0xE && !private_ext) {
            m.symtab_exports.insert(name);
        }
    }
    // The trie is walked only when an export command gave it a nonzero size. The root node is at
    // offset 0 within it.
    if (export_size > 0) WalkExportTrie(r, export_off, export_size, 0, "", &m.trie_exports, 0);
    return m;
}

// A text stub (.tbd): its install name and the symbols it exports.
struct Stub {
    // Text between the first pair of single quotes after "install-name:". It stays empty if
    // unquoted, which the import test rejects.
    std::string install_name;
    std::set<std::string> symbols;
};

// Scans the text rather than parsing YAML. Every bracketed list after any occurrence of "symbols:"
// contributes tokens, split on commas and whitespace, into one merged set regardless of target or
// section. This includes lists whose key merely ends in that text. Tokens are not unquoted. A
// missing file yields an empty stub.
Stub ParseStub(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    Stub stub;
    const auto name_at = s.find("install-name:");
    if (name_at != std::string::npos) {
        const auto open = s.find('\'', name_at), close = s.find('\'', open + 1);
        if (open != std::string::npos && close != std::string::npos)
            stub.install_name = s.substr(open + 1, close - open - 1);
    }
    // Searching again from `at + 1` moves past the key just handled.
    for (auto at = s.find("symbols:"); at != std::string::npos; at = s.find("symbols:", at + 1)) {
        const auto open = s.find('[', at), close = s.find(']', open);
        if (open == std::string::npos || close == std::string::npos) break;
        std::string token;
        // The loop runs up to and including `close`, so the ']' flushes the last token.
        for (std::size_t i = open + 1; i <= close; ++i) {
            const char c = s[i];
            if (c == ',' || c == ']' || c == ' ' || c == '\n' || c == '\t') {
                if (!token.empty()) stub.symbols.insert(token);
                token.clear();
            } else {
                token.push_back(c);
            }
        }
    }
    return stub;
}

// ---------------------------------------------------------------------------------------------------------
// SHA-256 (FIPS 180-4), written out here so that the signature's page hashes are checked by code of our own and
// not by the linker's.

class Sha256 {
public:
    // The only public entry. Update and Finish are private, so each object hashes exactly one
    // input. A null pointer with size 0 is fine because Update's loop never runs.
    static Bytes Of(const std::uint8_t *data, std::size_t size) {
        Sha256 h;
        h.Update(data, size);
        return h.Finish();
    }

private:
    // Right rotation. The callers here pass only shift counts between 2 and 25.
    static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    // Buffers bytes into block_ and compresses each time 64 are collected. `length_` counts every
    // byte passed in, padding included.
    void Update(const std::uint8_t *data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            block_[filled_++] = data[i];
            if (filled_ == 64) Compress();
        }
        length_ += size;
    }

    // Appends 0x80, zeros until 56 bytes of the block are filled, then the bit length as 8
    // big-endian bytes; that fills the block and triggers the last Compress. Example: "abc" puts
    // 0x80 at byte 3, zeros at 4 to 55 and 24 at byte 63, so one block. With 56 data bytes, the
    // 0x80 makes 57, so the zeros run through a second block.
    Bytes Finish() {
        // The bit length is taken before padding, because the padding Updates below also increase
        // `length_`.
        const std::uint64_t bits = length_ * 8;
        const std::uint8_t one = 0x80, zero = 0;
        Update(&one, 1);
        while (filled_ != 56) Update(&zero, 1);
        for (int i = 7; i >= 0; --i) {
            const std::uint8_t byte = static_cast<std::uint8_t>(bits >> (8 * i));
            Update(&byte, 1);
        }
        Bytes digest;
        // Each state word is written most significant byte first, giving the 32-byte digest.
        for (std::uint32_t word : state_)
            for (int shift = 24; shift >= 0; shift -= 8) digest.push_back(static_cast<std::uint8_t>(word >> shift));
        return digest;
    }

    // Processes one full 64-byte block: expands it into the 64-word message schedule, runs 64
    // rounds on copies of the state, adds the results into the state and empties the buffer.
    void Compress() {
        // The standard's 64 round constants.
        static const std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Message words are read big-endian from the block.
            w[i] = std::uint32_t(block_[4 * i]) << 24 | std::uint32_t(block_[4 * i + 1]) << 16 |
                   std::uint32_t(block_[4 * i + 2]) << 8 | std::uint32_t(block_[4 * i + 3]);
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        const std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) state_[i] += add[i];
        filled_ = 0;
    }

    // The standard's initial hash values. Each object starts from them, since Of creates a fresh
    // one.
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block_[64] = {};
    // Bytes waiting in block_. This is 64 only for the moment before Compress resets it.
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

// Two lowercase hex digits per byte, matching the reference strings; for example, {0xAB, 0x05}
// gives "ab05".
std::string HexOf(const Bytes &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Covers the empty input, a single block, 56 bytes whose padding spills into a second block, and a
// million bytes spanning many blocks.
TEST(MacBundle, OurSha256GivesTheStandardsTestVectors) {
    const std::string abc = "abc";
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Bytes million(1000000, 'a');
    EXPECT_EQ(HexOf(Sha256::Of(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HexOf(Sha256::Of(reinterpret_cast<const std::uint8_t *>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HexOf(Sha256::Of(reinterpret_cast<const std::uint8_t *>(two_blocks.data()), two_blocks.size())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(HexOf(Sha256::Of(million.data(), million.size())),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---------------------------------------------------------------------------------------------------------
// The universal file and its slices

constexpr std::uint32_t kCpuX86_64 = 0x01000007, kCpuArm64 = 0x0100000C;
// Compared with subtypes after their high capability byte has been masked off.
constexpr std::uint32_t kSubtypeX86_64All = 3, kSubtypeArm64All = 0;

// One entry of the universal header. `bytes` is a copy of the slice's range, so ParseMachO sees it
// starting at offset 0.
struct Slice {
    std::string arch;
    std::uint32_t cputype = 0, cpusubtype = 0;
    std::uint32_t offset = 0, size = 0, align = 0;
    Bytes bytes;
};

// The slices of a universal (fat) file: a big-endian header, magic 0xCAFEBABE and the count, then per slice the
// CPU type and subtype, its offset and size in the file and the power of two it is aligned to.
std::vector<Slice> ParseFat(const Bytes &b) {
    // The universal header is always big-endian, unlike the slices themselves.
    Reader r{b, true};
    std::vector<Slice> slices;
    if (r.U32(0) != 0xCAFEBABEu) {
        ADD_FAILURE() << "not a universal Mach-O file: magic " << std::hex << r.U32(0);
        return slices;
    }
    const std::uint32_t count = r.U32(4);
    // The cap keeps a garbage count from driving reads across the file.
    if (count > 16) {
        ADD_FAILURE() << "implausible slice count " << count;
        return slices;
    }
    for (std::uint32_t i = 0; i < count && r.ok; ++i) {
        // Each 20-byte entry follows the 8-byte header: CPU type, subtype, offset, size, align.
        const std::size_t at = 8 + std::size_t(i) * 20;
        Slice s;
        s.cputype = r.U32(at);
        s.cpusubtype = r.U32(at + 4) & 0x00FFFFFFu;
        s.offset = r.U32(at + 8);
        s.size = r.U32(at + 12);
        s.align = r.U32(at + 16);
        // CPU types other than the two named become "unknown", which FindSlice never matches.
        s.arch = s.cputype == kCpuX86_64 ? "x86_64" : s.cputype == kCpuArm64 ? "arm64" : "unknown";
        // The sum is taken in 64 bits so it cannot wrap. An out-of-range slice is reported and
        // dropped, so the tests' count checks fail too.
        if (std::uint64_t(s.offset) + s.size > b.size()) {
            ADD_FAILURE() << s.arch << " slice runs past the end of the file";
            continue;
        }
        s.bytes.assign(b.begin() + s.offset, b.begin() + s.offset + s.size);
        slices.push_back(std::move(s));
    }
    return slices;
}

// Shared loader for the tests. It records a failure and returns no slices when the executable is
// missing.
std::vector<Slice> BundleSlices() {
    const Bytes exe = ReadFile(kContents + "/MacOS/Vellumbra");
    if (exe.empty()) {
        ADD_FAILURE() << "no bundle executable at " << kContents << "/MacOS/Vellumbra";
        return {};
    }
    return ParseFat(exe);
}

// Returns a pointer into `slices`, valid while that vector lives. A missing architecture is
// recorded as a failure here, so callers only need to skip.
const Slice *FindSlice(const std::vector<Slice> &slices, const std::string &arch) {
    for (const Slice &s : slices)
        if (s.arch == arch) return &s;
    ADD_FAILURE() << "no " << arch << " slice";
    return nullptr;
}

TEST(MacBundle, ExecutableIsUniversalWithAnX86_64AndAnArm64Slice) {
    const Bytes exe = ReadFile(kContents + "/MacOS/Vellumbra");
    ASSERT_FALSE(exe.empty()) << "no bundle executable at " << kContents << "/MacOS/Vellumbra";
    const std::vector<Slice> slices = ParseFat(exe);
    ASSERT_EQ(slices.size(), 2u);
    std::set<std::string> archs;
    // The universal header plus its entries: 8 + 20 × 2 = 48 bytes for two slices.
    std::uint64_t header_end = 8 + 20 * slices.size();
    for (const Slice &s : slices) {
        SCOPED_TRACE(s.arch);
        archs.insert(s.arch);
        EXPECT_EQ(s.cpusubtype, s.arch == "arm64" ? kSubtypeArm64All : kSubtypeX86_64All);
        EXPECT_LE(s.align, 16u);
        // Masking with 15 keeps the shift in range even when `align` is implausible. Example:
        // align 14 requires an offset that is a multiple of 16384.
        EXPECT_EQ(s.offset % (1u << (s.align & 15)), 0u) << "slice not at its alignment 2^" << s.align;
        EXPECT_GE(s.offset, header_end) << "slice overlaps the header";
        const MachO m = ParseMachO(s.bytes);
        EXPECT_EQ(m.magic, 0xFEEDFACFu) << "slice is not a 64-bit Mach-O file";
        EXPECT_EQ(m.cputype, s.cputype) << "the slice's own header names another CPU than the universal header";
        EXPECT_EQ(m.cpusubtype, s.cpusubtype);
    }
    EXPECT_EQ(archs, (std::set<std::string>{"x86_64", "arm64"}));
    // No two slices share bytes.
    EXPECT_TRUE(slices[0].offset + slices[0].size <= slices[1].offset ||
                slices[1].offset + slices[1].size <= slices[0].offset);
}

// lipo only joins: each slice is byte for byte the architecture's own link, and the x86_64 one is unsigned as the
// x86_64-only bundle always was.
TEST(MacBundle, EachSliceIsItsArchitecturesLinkUnchanged) {
    // The per-architecture link outputs come from build-defined paths.
    const std::vector<Slice> slices = BundleSlices();
    const std::map<std::string, std::string> links = {{"x86_64", VELLUMBRA_MACOS_SLICE_X86_64},
                                                      {"arm64", VELLUMBRA_MACOS_SLICE_ARM64}};
    for (const auto &[arch, path] : links) {
        const Slice *s = FindSlice(slices, arch);
        // FindSlice has already recorded the failure.
        if (s == nullptr) continue;
        const Bytes linked = ReadFile(path);
        ASSERT_FALSE(linked.empty()) << "no " << arch << " link at " << path;
        EXPECT_TRUE(s->bytes == linked) << "the " << arch << " slice differs from " << path;
    }
    // The signature check here covers only x86_64; arm64's is checked in its own test.
    if (const Slice *x86 = FindSlice(slices, "x86_64")) {
        EXPECT_FALSE(ParseMachO(x86->bytes).signed_) << "the x86_64 slice has gained a code signature";
    }
}

TEST(MacBundle, EachSliceIsABundleExportingOnlyTheTwoEntryPoints) {
    // The two entry points, each carrying the platform's leading underscore on C symbol names.
    const std::set<std::string> expected = {"_EffectMain", "_PluginDataEntryFunction"};
    const std::vector<Slice> slices = BundleSlices();
    ASSERT_EQ(slices.size(), 2u);
    for (const Slice &s : slices) {
        SCOPED_TRACE(s.arch);
        const MachO m = ParseMachO(s.bytes);
        // The message names MH_BUNDLE.
        EXPECT_EQ(m.filetype, 8u) << "file type is not MH_BUNDLE";
        EXPECT_EQ(m.trie_exports, expected) << "exports in the dynamic loader's export trie";
        EXPECT_EQ(m.symtab_exports, expected) << "external defined symbols of the symbol table";
    }
}

TEST(MacBundle, EverySymbolEachSliceImportsComesFromTheLibraryThatOurStubsSayProvidesIt) {
    std::map<std::string, Stub> stubs;
    for (const char *path : {VELLUMBRA_MACOS_STUB_SYSTEM, VELLUMBRA_MACOS_STUB_CXX}) {
        Stub stub = ParseStub(path);
        ASSERT_FALSE(stub.install_name.empty()) << path;
        ASSERT_FALSE(stub.symbols.empty()) << path;
        // Keyed by install name, because LC_LOAD_DYLIB records hold install names. A second stub
        // with the same name would replace the first.
        stubs[stub.install_name] = stub;
    }
    const std::vector<Slice> slices = BundleSlices();
    ASSERT_EQ(slices.size(), 2u);
    for (const Slice &s : slices) {
        SCOPED_TRACE(s.arch);
        const MachO m = ParseMachO(s.bytes);
        EXPECT_FALSE(m.dylibs.empty());
        for (const std::string &dylib : m.dylibs) {
            EXPECT_TRUE(stubs.count(dylib)) << "the bundle loads " << dylib << ", for which we have no stub";
        }
        // An empty list here means the symbol table was not read, so asserting stops the checks
        // below from passing vacuously.
        ASSERT_FALSE(m.undefined.empty()) << "the bundle imports nothing, not even memcpy: symbol table not read";
        for (const auto &u : m.undefined) {
            // Ordinal i names the i-th LC_LOAD_DYLIB; for example, ordinal 2 is dylibs[1]. Zero
            // and special values are rejected here.
            ASSERT_GE(u.ordinal, 1) << u.name << " is not bound to a library (flat namespace or dynamic lookup)";
            ASSERT_LE(u.ordinal, static_cast<int>(m.dylibs.size())) << u.name;
            const std::string &dylib = m.dylibs[u.ordinal - 1];
            // `operator[]` inserts an empty stub for an unknown library, so this check fails
            // cleanly rather than crashing.
            EXPECT_TRUE(stubs[dylib].symbols.count(u.name)) << u.name << " is imported from " << dylib
                                                            << ", whose stub does not export it";
        }
    }
}

// Splits the loader's packed form into 16-bit major, then minor and patch bytes. Examples:
// 0x000A0D00 gives "10.13.0" and 0x000B0000 gives "11.0.0".
std::string OsVersionText(std::uint32_t v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

TEST(MacBundle, EachSliceStatesItsMinimumMacOSVersion) {
    // Intel Macs from macOS 10.13 on, as before; Apple silicon from macOS 11, its first version.
    const std::map<std::string, std::string> expected = {{"x86_64", "10.13.0"}, {"arm64", "11.0.0"}};
    const std::vector<Slice> slices = BundleSlices();
    ASSERT_EQ(slices.size(), 2u);
    for (const Slice &s : slices) {
        SCOPED_TRACE(s.arch);
        const MachO m = ParseMachO(s.bytes);
        // Exactly one of LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX must appear.
        EXPECT_EQ(m.version_commands, 1) << "one load command states the platform and its minimum version";
        EXPECT_EQ(m.platform, 1u) << "platform is not macOS";
        EXPECT_EQ(OsVersionText(m.min_os), expected.at(s.arch));
    }
}

// Apple silicon runs no arm64 code without a signature; an ad-hoc one (no certificate) suffices. Checked as the
// kernel checks it: the LC_CODE_SIGNATURE data at the end of __LINKEDIT is a SuperBlob whose CodeDirectory holds
// the SHA-256 hash of every 4096-byte page of the file before the signature; each hash is recomputed here.
TEST(MacBundle, Arm64SliceCarriesAnAdHocSignatureWhosePageHashesMatchItsPages) {
    const std::vector<Slice> slices = BundleSlices();
    const Slice *arm = FindSlice(slices, "arm64");
    ASSERT_NE(arm, nullptr);
    const Bytes &b = arm->bytes;
    const MachO m = ParseMachO(b);
    ASSERT_TRUE(m.signed_) << "no LC_CODE_SIGNATURE load command";
    EXPECT_TRUE(m.signature_command_last) << "LC_CODE_SIGNATURE is not the last load command";
    const std::uint32_t off = m.signature_offset, size = m.signature_size;
    // Both this test and the kernel depend on the blob at `off` beginning on a 16-byte boundary.
    EXPECT_EQ(off % 16, 0u) << "signature not 16-byte aligned";
    ASSERT_LE(std::uint64_t(off) + size, b.size()) << "signature runs past the slice";
    const Segment *linkedit = m.FindSegment("__LINKEDIT");
    const Segment *text = m.FindSegment("__TEXT");
    ASSERT_NE(linkedit, nullptr);
    ASSERT_NE(text, nullptr);
    // The signature lies in __LINKEDIT, which must be the last data in the slice.
    EXPECT_EQ(linkedit->fileoff + linkedit->filesize, b.size()) << "__LINKEDIT does not end the slice";
    EXPECT_GE(std::uint64_t(off), linkedit->fileoff) << "signature outside __LINKEDIT";

    // The SuperBlob (all big-endian): magic, length, count, then (type, offset) per blob.
    Reader r{b, true};
    ASSERT_EQ(r.U32(off), 0xFADE0CC0u) << "not an embedded-signature SuperBlob";
    // `blob_length` is the SuperBlob's own length, which may be less than the space reserved by
    // the load command.
    const std::uint32_t blob_length = r.U32(off + 4), blobs = r.U32(off + 8);
    EXPECT_LE(blob_length, size);
    ASSERT_GE(blobs, 1u);
    ASSERT_LE(blobs, 16u);
    std::size_t cd = 0;
    // Index entries are 8 bytes from off + 12: type, then offset from the SuperBlob start. If
    // several have type 0, the last one wins.
    for (std::uint32_t i = 0; i < blobs; ++i) {
        const std::uint32_t type = r.U32(off + 12 + 8 * i), at = r.U32(off + 16 + 8 * i);
        EXPECT_LT(at, blob_length);
        if (type == 0) cd = off + at;  // CSSLOT_CODEDIRECTORY
    }
    ASSERT_NE(cd, 0u) << "no CodeDirectory in the signature";

    // The CodeDirectory: magic, length, version, flags, hash offset, identifier offset, special and code slot
    // counts, code limit, hash size, hash type, platform, log2 page size, ...; from version 0x20400 on the
    // executable segment's offset, limit and flags.
    ASSERT_EQ(r.U32(cd), 0xFADE0C02u) << "slot 0 is not a CodeDirectory";
    // Offsets within the CodeDirectory: 4 length, 8 version, 12 flags, 16 hash offset, 20
    // identifier offset, 28 code slot count, 32 code limit, 36 hash size, 37 hash type, 39 page
    // size log2. The special-slot count at 24 is not used here.
    const std::uint32_t cd_length = r.U32(cd + 4), version = r.U32(cd + 8), flags = r.U32(cd + 12);
    const std::uint32_t hash_offset = r.U32(cd + 16), ident_offset = r.U32(cd + 20);
    const std::uint32_t code_slots = r.U32(cd + 28), code_limit = r.U32(cd + 32);
    // Single-byte fields are read straight from `b`.
    const unsigned hash_size = b[cd + 36], hash_type = b[cd + 37], page_shift = b[cd + 39];
    ASSERT_LE(cd + cd_length, std::size_t(off) + blob_length) << "CodeDirectory runs past the SuperBlob";
    EXPECT_GE(version, 0x20400u);
    EXPECT_TRUE(flags & 0x2u) << "not an ad-hoc signature (CS_ADHOC)";
    EXPECT_EQ(hash_type, 2u) << "hashes are not SHA-256";
    EXPECT_EQ(hash_size, 32u);
    ASSERT_EQ(page_shift, 12u) << "pages are not 4096 bytes";
    // The hashed range must run from 0 right up to the signature.
    EXPECT_EQ(code_limit, off) << "the hashed bytes do not reach the signature";
    // Rounds up: a code limit of 12288 gives 3 pages, and 12289 gives 4, the last holding one
    // byte.
    const std::uint32_t pages = (code_limit + 4095) / 4096;
    ASSERT_EQ(code_slots, pages);
    // The code slots, `hash_size` bytes each starting at `hash_offset` from the CodeDirectory,
    // must fit inside it.
    ASSERT_LE(std::uint64_t(hash_offset) + std::uint64_t(pages) * hash_size, cd_length);
    EXPECT_EQ(r.CString(cd + ident_offset), "Vellumbra") << "signing identifier";
    // The executable segment fields at 64 and 72 exist only from this version on, and must
    // describe __TEXT.
    if (version >= 0x20400u) {
        EXPECT_EQ(r.Uint(cd + 64, 8), text->fileoff) << "executable segment offset";
        EXPECT_EQ(r.Uint(cd + 72, 8), text->filesize) << "executable segment limit";
    }

    int mismatched = 0;
    // Every page is hashed, the last one cut at the code limit. All mismatches are counted and
    // reported instead of stopping at the first. The stored hashes are read at 32 bytes each,
    // matching the hash_size checked above.
    for (std::uint32_t page = 0; page < pages; ++page) {
        const std::size_t start = std::size_t(page) * 4096;
        const std::size_t end = std::min<std::size_t>(start + 4096, code_limit);
        const Bytes hash = Sha256::Of(b.data() + start, end - start);
        const Bytes stored(b.begin() + cd + hash_offset + page * 32, b.begin() + cd + hash_offset + page * 32 + 32);
        if (hash != stored) {
            ++mismatched;
            ADD_FAILURE() << "page " << page << " hashes to " << HexOf(hash) << ", the signature says "
                          << HexOf(stored);
        }
    }
    EXPECT_EQ(mismatched, 0) << "of " << pages << " pages";
}

TEST(MacBundle, HasItsFilesAndPkgInfo) {
    for (const char *file : {"/Info.plist", "/PkgInfo", "/MacOS/Vellumbra", "/Resources/Vellumbra.rsrc"}) {
        EXPECT_TRUE(FileExists(kContents + file)) << "missing " << kContents << file;
    }
    const Bytes pkginfo = ReadFile(kContents + "/PkgInfo");
    // PkgInfo must be exactly these eight bytes, with no trailing newline.
    EXPECT_EQ(std::string(pkginfo.begin(), pkginfo.end()), "eFKTFXTC");
}

// ---------------------------------------------------------------------------------------------------------
// Info.plist, read back by Python's plistlib, which rejects anything that is not a well-formed property list.

std::map<std::string, std::string> ReadPlistWithPython(const std::string &path, std::string *error) {
    // The dump goes to gtest's temporary directory.
    const std::string out_path = ::testing::TempDir() + "vellumbra_plist_dump.txt";
    // The script is passed as one double-quoted -c argument with embedded newlines. It loads the
    // plist, requires a dictionary, and writes "key=value" lines sorted by key, using Python's
    // str() for values. The plist and dump paths arrive as argv[1] and argv[2].
    const std::string command = std::string("\"") + VELLUMBRA_PYTHON3 +
                                "\" -c \"import plistlib,sys\n"
                                "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                                "assert isinstance(d,dict)\n"
                                "o=open(sys.argv[2],'w')\n"
                                "[o.write(k+'='+str(v)+chr(10)) for k,v in sorted(d.items())]\" \"" +
                                path + "\" \"" + out_path + "\"";
    // Removing an old dump means a failed run cannot leave stale values to be read.
    std::remove(out_path.c_str());
    // A nonzero exit, from plistlib raising, the assert, or Python not starting, is reported
    // through `error` with no values.
    if (std::system(command.c_str()) != 0) {
        *error = "plistlib rejected " + path;
        return {};
    }
    std::map<std::string, std::string> values;
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so values may themselves contain '='.
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Unpacks the packed version: major from bits 26–29 (high part) and 19–21 (low three bits), minor
// from 15–18, bug-fix from 11–14. Example: 0x91800 gives major 1 (bit 19), minor 2 and bug-fix 3,
// i.e. "1.2.3".
std::string VersionText(A_u_long packed) {
    const unsigned version = ((packed >> 26) & 0xF) << 3 | ((packed >> 19) & 0x7);
    return std::to_string(version) + "." + std::to_string((packed >> 15) & 0xF) + "." +
           std::to_string((packed >> 11) & 0xF);
}

// Writes the four-character code most significant byte first; for example, 0x41424344 gives
// "ABCD".
std::string CodeText(A_long code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((code >> shift) & 0xFF));
    return s;
}

TEST(MacBundle, InfoPlistIsAValidPropertyListCarryingTheEffectsIdentity) {
    std::string error;
    auto plist = ReadPlistWithPython(kContents + "/Info.plist", &error);
    ASSERT_TRUE(error.empty()) << error;

    const vellumbra::EffectIdentity &id = vellumbra::kIdentity;
    const std::map<std::string, std::string> expected = {
        {"CFBundleExecutable", "Vellumbra"},
        {"CFBundleName", id.name},
        {"CFBundlePackageType", CodeText(id.kind)},
        {"CFBundleSignature", "FXTC"},
        {"CFBundleShortVersionString", VersionText(id.my_version)},
        {"CFBundleVersion", VersionText(id.my_version)},
    };
    for (const auto &[key, value] : expected) {
        // `plist[key]` yields an empty string for a missing key, so absence shows up as a
        // mismatch.
        EXPECT_EQ(plist[key], value) << key;
    }
    EXPECT_NE(plist["CFBundleIdentifier"].find('.'), std::string::npos)
        << "bundle identifier '" << plist["CFBundleIdentifier"] << "' is not in reverse-domain form";
    EXPECT_TRUE(FileExists(kContents + "/MacOS/" + plist["CFBundleExecutable"]))
        << "CFBundleExecutable names no file in Contents/MacOS";
}

// ---------------------------------------------------------------------------------------------------------
// The resource file and the property list in it.

// Finds one resource in a classic resource-fork file; fails the test on any inconsistency of the format.
Bytes FindResource(const Bytes &fork, const std::string &type, int id) {
    // The file starts with a 16-byte big-endian header: data offset, map offset, data length, map
    // length. The map begins with a copy of that header, and the type list's offset sits at map +
    // 24. Type and reference counts are stored minus one, so a stored 0 means one. Type entries
    // are 8 bytes: code, count, ref-list offset from the type list. References are 12 bytes:
    // signed id, name offset, attributes, then a 3-byte data offset. A resource's data is a 4-byte
    // length followed by its bytes.
    Reader r{fork, true};
    const std::uint32_t data_off = r.U32(0), map_off = r.U32(4), data_len = r.U32(8), map_len = r.U32(12);
    // These layout checks record failures but do not stop the lookup.
    EXPECT_EQ(std::size_t(map_off) + map_len, fork.size()) << "map does not end the file";
    EXPECT_LE(std::size_t(data_off) + data_len, map_off) << "data overlaps the map";
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fork[map_off + i], fork[i]) << "map's header copy differs at " << i;
    const std::size_t type_list = map_off + r.U16(map_off + 24);
    const int types = r.U16(type_list) + 1;
    for (int t = 0; t < types && r.ok; ++t) {
        const std::size_t entry = type_list + 2 + std::size_t(t) * 8;
        const std::string code(fork.begin() + entry, fork.begin() + entry + 4);
        const int count = r.U16(entry + 4) + 1;
        const std::size_t refs = type_list + r.U16(entry + 6);
        for (int k = 0; k < count && r.ok; ++k) {
            const std::size_t ref = refs + std::size_t(k) * 12;
            const int res_id = static_cast<std::int16_t>(r.U16(ref));
            if (code != type || res_id != id) continue;
            // The 3-byte offset at ref + 5 counts from the start of the data area.
            const std::size_t at = data_off + static_cast<std::size_t>(r.Uint(ref + 5, 3));
            const std::uint32_t length = r.U32(at);
            EXPECT_LE(at + 4 + length, std::size_t(data_off) + data_len) << "resource data beyond the data area";
            // Returns nothing rather than copying past the end of the file.
            if (at + 4 + length > fork.size()) return {};
            return Bytes(fork.begin() + at + 4, fork.begin() + at + 4 + length);
        }
    }
    ADD_FAILURE() << "no resource '" << type << "' " << id;
    return {};
}

struct Property {
    std::string vendor, key;
    // `length` is the unpadded value size; `value` holds exactly that many bytes.
    std::uint32_t id = 0, length = 0;
    Bytes value;
};

// Renders a four-character code read as a number in the reader's byte order. A list in either byte
// order gives the same text if it stores its codes as numbers in that order.
std::string Code(Reader &r, std::size_t at) { return CodeText(static_cast<A_long>(r.U32(at))); }

// Serves both lists, via `big_endian`. There is a 2-byte version at 0, a count at 6 (bytes 2–5
// skipped), and properties from offset 10. Each property has a vendor code, key code, id and
// length, then the value padded to a multiple of 4. Example: length 11 advances 16 + 12 = 28
// bytes. The final check requires the last padded property to end exactly at the buffer's end.
std::vector<Property> ParsePipl(const Bytes &b, bool big_endian) {
    Reader r{b, big_endian};
    std::vector<Property> props;
    EXPECT_EQ(r.U16(0), 1) << "property list version";
    const std::uint32_t count = r.U32(6);
    std::size_t at = 10;
    for (std::uint32_t i = 0; i < count && r.ok; ++i) {
        Property p{Code(r, at), Code(r, at + 4), r.U32(at + 8), r.U32(at + 12), {}};
        const std::size_t end = at + 16 + p.length;
        if (end > b.size()) {
            ADD_FAILURE() << "property " << p.key << " runs past the end";
            break;
        }
        p.value.assign(b.begin() + at + 16, b.begin() + end);
        at = at + 16 + (p.length + 3) / 4 * 4;
        props.push_back(p);
    }
    EXPECT_EQ(at, b.size()) << "bytes after the last property";
    return props;
}

// A property's value as numbers where it holds integers (so byte order does not matter), as bytes otherwise.
std::vector<std::uint64_t> ValueFields(const Property &p, bool big_endian) {
    // Keys whose values are read as integers of these widths. Example: an "ePVR" value stored
    // little-endian as 02 00 05 00, or big-endian as 00 02 00 05, gives {2, 5} either way. Bytes
    // beyond the listed widths are ignored.
    static const std::map<std::string, std::vector<int>> widths = {
        {"kind", {4}}, {"ePVR", {2, 2}}, {"eSVR", {2, 2}}, {"eVER", {4}}, {"eINF", {2}},
        {"eGLO", {4}}, {"eGL2", {4}}, {"aeFL", {4}}};
    Reader r{p.value, big_endian};
    std::vector<std::uint64_t> fields;
    const auto w = widths.find(p.key);
    if (w == widths.end()) {
        for (std::uint8_t byte : p.value) fields.push_back(byte);
        return fields;
    }
    std::size_t at = 0;
    for (int width : w->second) {
        fields.push_back(r.Uint(at, width));
        at += width;
    }
    return fields;
}

TEST(MacBundle, ResourceFileHoldsTheBigEndianPropertyListNamingTheEntryPointOfBothCodes) {
    const Bytes fork = ReadFile(kContents + "/Resources/Vellumbra.rsrc");
    // Guards the header and map reads in FindResource against a missing or truncated file.
    ASSERT_GT(fork.size(), 256u) << "resource file missing or too short";
    const Bytes mac = FindResource(fork, "PIPL", vellumbra::kPiplResourceId);
    ASSERT_FALSE(mac.empty());

    // The resource must match the builder's big-endian, universal-entry output byte for byte.
    EXPECT_EQ(mac, vellumbra::BuildPipl({vellumbra::PiplByteOrder::kBigEndian,
                                         vellumbra::PiplEntryTarget::kMacUniversal}))
        << "the resource is not the builder's macOS property list";

    // The same property values as the Windows property list, up to byte order and the code properties: the
    // Windows x64 code's ('8664') stands where the macOS list has the x86_64 code's ('mi64') followed by the
    // arm64 code's ('ma64'), all three naming the same entry point.
    const auto mac_props = ParsePipl(mac, true);
    // BuildPipl with its default arguments gives the little-endian list that is compared against.
    const auto win_props = ParsePipl(vellumbra::BuildPipl(), false);
    // The macOS list has one more property, because one Windows code property becomes two.
    ASSERT_EQ(win_props.size(), 12u);
    ASSERT_EQ(mac_props.size(), 13u);
    std::vector<Property> expected;
    // The expected list keeps the Windows order, with '8664' replaced in place by 'mi64' then
    // 'ma64'. Each copy keeps its id, length and value, so the macOS list must follow the same
    // order.
    for (const Property &w : win_props) {
        if (w.key != "8664") {
            expected.push_back(w);
            continue;
        }
        for (const char *key : {"mi64", "ma64"}) {
            Property code = w;
            code.key = key;
            expected.push_back(code);
        }
    }
    ASSERT_EQ(expected.size(), mac_props.size());
    for (std::size_t i = 0; i < mac_props.size(); ++i) {
        const Property &m = mac_props[i], &w = expected[i];
        SCOPED_TRACE("property " + std::to_string(i + 1) + " '" + w.key + "'");
        EXPECT_EQ(m.vendor, "8BIM");
        EXPECT_EQ(m.vendor, w.vendor);
        EXPECT_EQ(m.key, w.key);
        EXPECT_EQ(m.id, w.id);
        EXPECT_EQ(m.length, w.length);
        EXPECT_EQ(ValueFields(m, true), ValueFields(w, false));
    }
    int code_properties = 0;
    for (const Property &m : mac_props) {
        if (m.key != "mi64" && m.key != "ma64") continue;
        ++code_properties;
        // The entry point name with its NUL is 11 bytes.
        ASSERT_GE(m.value.size(), 11u) << m.key;
        EXPECT_EQ(std::string(m.value.begin(), m.value.begin() + 11), std::string("EffectMain\0", 11)) << m.key;
    }
    EXPECT_EQ(code_properties, 2);
}

}  // namespace

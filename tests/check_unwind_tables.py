#!/usr/bin/env python3
"""Checks that the plug-in's unwind tables reach every function an exception can pass through.

A C++ throw inside the host's process is caught only if the unwinder finds, for every frame between the throw
and the catch, the table entry of the function that frame belongs to; a frame without one ends the process.

  check_unwind_tables.py macho FILE
      FILE is a Mach-O executable, thin or universal. In each architecture's code, every function symbol of
      __TEXT,__text must lie inside the ranges of __TEXT,__unwind_info as an unwinder looks them up: the
      first-level index (up to its end sentinel), then the second-level page's entries; and so must the last
      byte of __text. Clang gives every function a compact-unwind entry, so none may be missing.

  check_unwind_tables.py pe FILE OBJDUMP
      FILE is a PE32+ module, OBJDUMP the binutils objdump that disassembles it. A frame can be unwound through
      only while it has called something, so every call instruction in .text is looked at: its return address
      must lie inside a .pdata RUNTIME_FUNCTION entry that starts within the same function. Code that calls
      nothing (import thunks, leaf routines) needs no entry, as on Windows the unwinder treats a function
      without one as a leaf.

Prints what it checked and each fault (the function, demangled, and its addresses); exits 1 on any fault,
2 when the file cannot be read as expected.

With --plant, the check runs on a copy of the file in memory that holds a fault of the kind it looks for, and
succeeds only if it finds that fault and nothing else: `macho FILE --plant short-table` ends each
architecture's table where its last function starts; `pe FILE OBJDUMP --plant FUNCTION` takes away the .pdata
entries of FUNCTION.
"""
import bisect
import re
import shutil
import struct
import subprocess
import sys


class Malformed(Exception):
    pass


def unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Malformed(f"read of {size} bytes at {offset:#x} beyond the end ({len(data):#x})")
    return struct.unpack_from(fmt, data, offset)


def c_string(data, offset):
    end = data.find(b"\0", offset)
    if offset >= len(data) or end < 0:
        raise Malformed(f"unterminated name at {offset:#x}")
    return data[offset:end].decode("latin-1")


def demangle(names):
    """Readable names for the report; the mangled ones where no demangler is installed."""
    tool = shutil.which("c++filt") or shutil.which("llvm-cxxfilt-14") or shutil.which("llvm-cxxfilt")
    if not tool or not names:
        return dict((n, n) for n in names)
    out = subprocess.run([tool], input="\n".join(names) + "\n", capture_output=True, text=True).stdout.split("\n")
    return dict((n, out[i] if i < len(out) and out[i] else n) for i, n in enumerate(names))


# ---------------------------------------------------------------------------------------------------------
# Mach-O

CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}


def macho_slices(data):
    """(architecture, offset in DATA, bytes) of each thin Mach-O file inside DATA."""
    (magic,) = unpack(">I", data, 0)
    if magic == 0xCAFEBABE:  # universal: big-endian header, one 20-byte record per architecture
        (count,) = unpack(">I", data, 4)
        slices = []
        for i in range(count):
            cputype, _, offset, size, _ = unpack(">iiIII", data, 8 + 20 * i)
            if offset + size > len(data):
                raise Malformed(f"architecture {i} lies beyond the end of the file")
            slices.append((CPU_NAMES.get(cputype & 0xFFFFFFFF, hex(cputype)), offset, data[offset:offset + size]))
        return slices
    if unpack("<I", data, 0)[0] == 0xFEEDFACF:
        return [(CPU_NAMES.get(unpack("<I", data, 4)[0], "?"), 0, data)]
    raise Malformed("neither a universal nor a 64-bit Mach-O file")


def macho_layout(data):
    """The image base (__TEXT's address), the sections by (segment, name) as (address, size, file offset) and
    their 1-based order, and the symbol table as (name, type, section number, value)."""
    if unpack("<I", data, 0)[0] != 0xFEEDFACF:
        raise Malformed("not a 64-bit Mach-O file")
    (ncmds,) = unpack("<I", data, 16)
    at = 32
    sections, order, symbols, base = {}, [], [], None
    for _ in range(ncmds):
        cmd, size = unpack("<II", data, at)
        if size < 8:
            raise Malformed(f"load command at {at:#x} has size {size}")
        if cmd == 0x19:  # LC_SEGMENT_64
            segname = c_string(data[at + 8:at + 24] + b"\0", 0)
            (vmaddr,) = unpack("<Q", data, at + 24)
            (nsects,) = unpack("<I", data, at + 64)
            if segname == "__TEXT":
                base = vmaddr
            for s in range(nsects):
                rec = at + 72 + 80 * s
                name = c_string(data[rec:rec + 16] + b"\0", 0)
                seg = c_string(data[rec + 16:rec + 32] + b"\0", 0)
                addr, sec_size, offset = unpack("<QQI", data, rec + 32)
                sections[(seg, name)] = (addr, sec_size, offset)
                order.append((seg, name))
        elif cmd == 0x2:  # LC_SYMTAB
            symoff, nsyms, stroff, strsize = unpack("<IIII", data, at + 8)
            for i in range(nsyms):
                strx, ntype, nsect, _, value = unpack("<IBBHQ", data, symoff + 16 * i)
                if strx >= strsize:
                    raise Malformed(f"symbol {i} names string {strx} beyond the string table")
                symbols.append((c_string(data, stroff + strx), ntype, nsect, value))
        at += size
    if base is None:
        raise Malformed("no __TEXT segment")
    return base, sections, order, symbols


class CompactUnwindTable:
    """__TEXT,__unwind_info, looked up as an unwinder does; offsets are from the image base."""

    def __init__(self, info):
        version, _, _, _, _, index_offset, index_count = unpack("<7I", info, 0)
        if version != 1:
            raise Malformed(f"__unwind_info version {version}")
        if index_count < 2:
            raise Malformed("__unwind_info has no page before its end sentinel")
        self.info = info
        self.index = [unpack("<III", info, index_offset + 12 * i) for i in range(index_count)]
        self.sentinel_at = index_offset + 12 * (index_count - 1)
        self.first = self.index[0][0]
        self.end = self.index[-1][0]  # the sentinel: where the last page's last entry stops
        self.pages = [self._page(i) for i in range(index_count - 1)]

    def _page(self, i):
        function_offset, page_offset, _ = self.index[i]
        if page_offset == 0:
            raise Malformed(f"first-level entry {i} has no second-level page")
        (kind,) = unpack("<I", self.info, page_offset)
        if kind == 2:  # regular: (function offset, encoding) pairs
            entries_at, count = unpack("<HH", self.info, page_offset + 4)
            starts = [unpack("<I", self.info, page_offset + entries_at + 8 * k)[0] for k in range(count)]
        elif kind == 3:  # compressed: 24-bit offsets from the first-level entry's function, 8-bit encoding index
            entries_at, count = unpack("<HH", self.info, page_offset + 4)
            starts = [function_offset + (unpack("<I", self.info, page_offset + entries_at + 4 * k)[0] & 0xFFFFFF)
                      for k in range(count)]
        else:
            raise Malformed(f"second-level page {i} is of unknown kind {kind}")
        if starts != sorted(starts):
            raise Malformed(f"second-level page {i} is not in address order")
        return starts

    def covers(self, offset):
        """Whether an unwinder finds an entry for the code at OFFSET."""
        if not self.first <= offset < self.end:
            return False
        i = bisect.bisect_right([entry[0] for entry in self.index], offset) - 1
        starts = self.pages[i]
        return bool(starts) and starts[0] <= offset


def macho_functions(image):
    """The slice's image base, its __text as (address, size), its function symbols as sorted (address, name),
    its compact unwind table and where that table lies in the slice."""
    base, sections, order, symbols = macho_layout(image)
    if ("__TEXT", "__text") not in sections or ("__TEXT", "__unwind_info") not in sections:
        raise Malformed("no __TEXT,__text or no __TEXT,__unwind_info section")
    text_addr, text_size, _ = sections[("__TEXT", "__text")]
    text_number = order.index(("__TEXT", "__text")) + 1
    _, info_size, info_offset = sections[("__TEXT", "__unwind_info")]
    table = CompactUnwindTable(image[info_offset:info_offset + info_size])
    # Function symbols: defined in a section (N_SECT), not debugging entries (N_STAB), in __text.
    starts = sorted(set((value, name) for name, ntype, nsect, value in symbols
                        if ntype & 0xE0 == 0 and ntype & 0x0E == 0x0E and nsect == text_number))
    if not any(name == "_EffectMain" for _, name in starts):
        raise Malformed("the symbol table has no _EffectMain in __text (stripped?)")
    return base, (text_addr, text_size), starts, table, info_offset


def check_macho(path, data):
    faults = []
    for arch, _, image in macho_slices(data):
        base, (text_addr, text_size), starts, table, _ = macho_functions(image)
        # A function's first byte, and for the last one the last byte of __text too: the entries of the table
        # have no ends, each reaching the next one's start, so only the last function can be cut short (by an
        # end sentinel set too low). Between functions lies the alignment padding, which is not code.
        uncovered = []
        for k, (address, name) in enumerate(starts):
            end = starts[k + 1][0] if k + 1 < len(starts) else text_addr + text_size
            covered = table.covers(address - base)
            if k + 1 == len(starts):
                covered = covered and table.covers(end - 1 - base)
            if not covered:
                uncovered.append((name, address - base, end - base))
        print(f"{path} {arch}: {len(starts)} functions in __text {text_addr - base:#x}-{text_addr + text_size - base:#x}, "
              f"__unwind_info covers {table.first:#x}-{table.end:#x}")
        names = demangle([name[1:] if name.startswith("_") else name for name, _, _ in uncovered])
        for name, first, end in uncovered:
            readable = names[name[1:] if name.startswith("_") else name]
            faults.append((name, f"{arch}: {readable} ({first:#x}-{end:#x}) is not covered by __unwind_info"))
    return faults


# ---------------------------------------------------------------------------------------------------------
# PE32+

def pe_layout(data):
    """The image base, the sections as name -> (RVA, virtual size, raw offset), the exception directory's
    (RVA, size) and the COFF symbol table as (name, value, section number, type, storage class)."""
    if data[:2] != b"MZ":
        raise Malformed("not an MZ/PE file")
    (pe,) = unpack("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise Malformed("no PE signature")
    machine, nsections, _, symtab, nsymbols, opt_size, _ = unpack("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    if machine != 0x8664 or unpack("<H", data, opt)[0] != 0x20B:
        raise Malformed("not an x86-64 PE32+ module")
    (image_base,) = unpack("<Q", data, opt + 24)
    (ndirs,) = unpack("<I", data, opt + 108)
    if ndirs <= 3:
        raise Malformed("no exception directory")
    exception = unpack("<II", data, opt + 112 + 8 * 3)
    strings = symtab + 18 * nsymbols
    sections = {}
    for i in range(nsections):
        rec = opt + opt_size + 40 * i
        raw_name = data[rec:rec + 8].rstrip(b"\0").decode("latin-1")
        if raw_name.startswith("/"):  # a long name, kept in the string table
            raw_name = c_string(data, strings + int(raw_name[1:]))
        vsize, rva, _, raw = unpack("<IIII", data, rec + 8)
        sections[raw_name] = (rva, vsize, raw, i + 1)
    symbols = []
    i = 0
    while symtab and i < nsymbols:
        rec = symtab + 18 * i
        if unpack("<I", data, rec)[0] == 0:
            name = c_string(data, strings + unpack("<I", data, rec + 4)[0])
        else:
            name = data[rec:rec + 8].rstrip(b"\0").decode("latin-1")
        value, section, stype, sclass, naux = unpack("<IhHBB", data, rec + 8)
        symbols.append((name, value, section, stype, sclass))
        i += 1 + naux
    return image_base, sections, exception, symbols


def plant_short_macho_table(data):
    """DATA with each slice's unwind table ending where its last function starts, as a linker that ends the table
    at the wrong function leaves it; and the names of those last functions."""
    data = bytearray(data)
    planted = set()
    for _, offset, image in macho_slices(bytes(data)):
        base, _, starts, table, info_offset = macho_functions(image)
        last_address, last_name = starts[-1]
        struct.pack_into("<I", data, offset + info_offset + table.sentinel_at, last_address - base)
        planted.add(last_name[1:] if last_name.startswith("_") else last_name)
    return bytes(data), planted


def pdata_file_offset(sections, pdata_rva, pdata_size):
    for rva, vsize, offset, _ in sections.values():
        if rva <= pdata_rva < rva + vsize and pdata_size:
            return offset + pdata_rva - rva
    raise Malformed("the exception directory is empty or outside every section")


def plant_missing_pe_entry(data, function):
    """DATA with the .pdata entries of FUNCTION made copies of the entry before them, as a module where that
    function was built without unwind data (the table keeps its order and size)."""
    data = bytearray(data)
    _, sections, (pdata_rva, pdata_size), symbols = pe_layout(bytes(data))
    text_rva, _, _, text_number = sections[".text"]
    starts = [text_rva + value for name, value, section, _, _ in symbols if name == function and section == text_number]
    if not starts:
        raise Malformed(f"no function {function} in .text")
    raw = pdata_file_offset(sections, pdata_rva, pdata_size)
    planted = 0
    for k in range(1, pdata_size // 12):
        if unpack("<I", data, raw + 12 * k)[0] in starts:
            data[raw + 12 * k:raw + 12 * k + 12] = data[raw + 12 * (k - 1):raw + 12 * k]
            planted += 1
    if not planted:
        raise Malformed(f"no .pdata entry starts at {function}")
    return bytes(data), {function}


def check_pe(path, objdump, data):
    image_base, sections, (pdata_rva, pdata_size), symbols = pe_layout(data)
    if ".text" not in sections:
        raise Malformed("no .text section")
    text_rva, text_size, _, text_number = sections[".text"]

    # RUNTIME_FUNCTION records: begin, end (exclusive), unwind data; RVAs, in address order.
    raw = pdata_file_offset(sections, pdata_rva, pdata_size)
    entries = sorted(unpack("<II", data, raw + 12 * k) for k in range(pdata_size // 12))
    entry_begins = [begin for begin, _ in entries]

    # Where each function of .text starts: compiled functions are typed as functions (0x20); assembly routines
    # and import thunks are untyped but external (class 2). Section-relative values. The mingw-w64 linker script
    # also puts the constructor and destructor lists into .text, as pointers under these untyped names: data,
    # whose bytes may happen to disassemble as calls.
    data_in_text = {"__CTOR_LIST__", "___CTOR_LIST__", "__DTOR_LIST__", "___DTOR_LIST__"}
    functions = sorted(set((text_rva + value, name) for name, value, section, stype, sclass in symbols
                           if section == text_number and (stype == 0x20 or sclass == 2)))
    if not any(name == "EffectMain" for _, name in functions):
        raise Malformed("the symbol table has no EffectMain in .text (stripped?)")
    function_starts = [start for start, _ in functions]

    # The disassembly is of the file as built: a planted fault changes .pdata, not the code.
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-j", ".text", path],
                             capture_output=True, text=True)
    if listing.returncode != 0:
        raise Malformed(f"{objdump} failed: {listing.stderr.strip()}")
    instructions = []  # (RVA, whether it is a call)
    for line in listing.stdout.split("\n"):
        head, _, rest = line.partition(":\t")
        head = head.strip()
        if rest and head and all(c in "0123456789abcdef" for c in head):
            # A call, whatever prefixes objdump prints before it (rex.W, notrack, bnd, ...).
            is_call = re.match(r"(?:[\w.]+\s+)*?callq?(?:\s|$)", rest.strip()) is not None
            instructions.append((int(head, 16) - image_base, is_call))
    if not instructions:
        raise Malformed("no instructions in the disassembly of .text")

    calls, faults = 0, {}
    for k, (rva, is_call) in enumerate(instructions):
        if not is_call:
            continue
        returns_to = instructions[k + 1][0] if k + 1 < len(instructions) else text_rva + text_size
        f = bisect.bisect_right(function_starts, rva) - 1
        owner_start, owner = functions[f] if f >= 0 else (text_rva, "(start of .text)")
        if owner in data_in_text:
            continue
        calls += 1
        e = bisect.bisect_right(entry_begins, returns_to) - 1
        if e >= 0 and entries[e][0] >= owner_start and returns_to < entries[e][1]:
            continue
        faults.setdefault(owner, []).append(rva)
    print(f"{path}: {len(functions)} functions in .text, {len(entries)} .pdata entries, {calls} calls")
    names = demangle(list(faults))
    return [(owner, f"{names[owner]}: no .pdata entry covers the return address of the call at "
             + ", ".join(f"{image_base + rva:#x}" for rva in rvas)) for owner, rvas in sorted(faults.items())]


def main(argv):
    args = argv[1:]
    plant = None
    if "--plant" in args:  # the check run on a copy holding a fault of the kind it looks for
        at = args.index("--plant")
        plant = args[at + 1:at + 2]
        del args[at:at + 2]
    if len(args) == 2 and args[0] == "macho" and plant in (None, ["short-table"]):
        check = lambda data: check_macho(args[1], data)
        planter = lambda data: plant_short_macho_table(data)
    elif len(args) == 3 and args[0] == "pe":
        check = lambda data: check_pe(args[1], args[2], data)
        planter = lambda data: plant_missing_pe_entry(data, plant[0])
    else:
        args = None
    if args is None or plant == []:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(args[1], "rb") as f:
            data = f.read()
        planted = set()
        if plant is not None:
            data, planted = planter(data)
        faults = check(data)
    except (Malformed, OSError) as error:
        print(f"{args[1]}: {error}", file=sys.stderr)
        return 2
    for _, text in faults:
        print(text)
    if plant is None:
        return 1 if faults else 0
    # A planted fault must be found, named, and be the only one.
    found = set(name[1:] if name.startswith("_") else name for name, _ in faults)
    if found != planted:
        print(f"planted a fault in {sorted(planted)}, the check found {sorted(found)}")
        return 1
    print(f"the check found the planted fault in {sorted(planted)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#include "inlined_call.h"

#include <array>
#include <cstddef>

namespace console {
namespace {

// Tags, attributes and forms of DWARF 4, section 7.5.
constexpr std::uint64_t kTagCompileUnit = 0x11;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;

constexpr std::uint64_t kAtLowPc = 0x11;
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtDeclFile = 0x3a;
constexpr std::uint64_t kAtRanges = 0x55;
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;

constexpr std::uint64_t kFormAddr = 0x01;

// Reads little-endian values and LEB128 numbers; past the end it reads
// zeros and marks itself failed.
class Reader {
public:
    Reader(std::span<const std::uint8_t> data, std::size_t offset) : data_(data), offset_(offset) {}

    std::uint64_t fixed(std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t byte = 0; byte < size; ++byte) {
            value |= std::uint64_t{next()} << (8U * byte);
        }
        return value;
    }

    std::uint64_t unsigned_leb() {
        std::uint64_t value = 0;
        for (unsigned shift = 0; ok(); shift += 7) {
            const std::uint8_t byte = next();
            if (shift < 64) {
                value |= std::uint64_t{byte & 0x7FU} << shift;
            }
            if ((byte & 0x80U) == 0) {
                break;
            }
        }
        return value;
    }

    void skip(std::uint64_t size) {
        if (size > data_.size() - offset_) {
            failed_ = true;
            offset_ = data_.size();
        } else {
            offset_ += static_cast<std::size_t>(size);
        }
    }

    void skip_string() {
        while (ok() && next() != 0) {
        }
    }

    [[nodiscard]] bool ok() const { return !failed_ && offset_ < data_.size(); }
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] std::size_t offset() const { return offset_; }

private:
    std::uint8_t next() {
        if (offset_ >= data_.size()) {
            failed_ = true;
            return 0;
        }
        return data_[offset_++];
    }

    std::span<const std::uint8_t> data_;
    std::size_t offset_;
    bool failed_ = false;
};

// What the reader keeps of one entry.
struct Entry {
    std::uint64_t tag = 0;
    bool has_children = false;
    std::uint64_t low_pc = 0;
    std::uint64_t high_pc = 0;
    bool high_pc_is_length = false;
    bool has_pc = false;
    std::uint64_t ranges = 0;
    bool has_ranges = false;
    std::uint64_t decl_file = 0;
    std::uint64_t call_file = 0;
    std::uint64_t call_line = 0;
};

struct Unit {
    std::size_t address_size = 4;
    std::uint64_t base = 0;  // the unit's low_pc, where its ranges start
};

// Reads one attribute value in `form`; false for a form it does not know.
bool read_value(Reader& reader, std::uint64_t form, const Unit& unit, std::uint64_t& value) {
    value = 0;
    switch (form) {
        case kFormAddr:
            value = reader.fixed(unit.address_size);
            return true;
        case 0x0b:  // data1
        case 0x11:  // ref1
        case 0x0c:  // flag
            value = reader.fixed(1);
            return true;
        case 0x05:  // data2
        case 0x12:  // ref2
            value = reader.fixed(2);
            return true;
        case 0x06:    // data4
        case 0x13:    // ref4
        case 0x10:    // ref_addr
        case 0x0e:    // strp
        case 0x17:    // sec_offset
        case 0x1f20:  // GNU_ref_alt
        case 0x1f21:  // GNU_strp_alt
            value = reader.fixed(4);
            return true;
        case 0x07:  // data8
        case 0x14:  // ref8
        case 0x20:  // ref_sig8
            value = reader.fixed(8);
            return true;
        case 0x0f:    // udata
        case 0x15:    // ref_udata
        case 0x0d:    // sdata: only skipped, its value is not needed
        case 0x1f01:  // GNU_addr_index
        case 0x1f02:  // GNU_str_index
            value = reader.unsigned_leb();
            return true;
        case 0x19:  // flag_present
            value = 1;
            return true;
        case 0x08:  // string
            reader.skip_string();
            return true;
        case 0x0a:  // block1
            reader.skip(reader.fixed(1));
            return true;
        case 0x03:  // block2
            reader.skip(reader.fixed(2));
            return true;
        case 0x04:  // block4
            reader.skip(reader.fixed(4));
            return true;
        case 0x09:  // block
        case 0x18:  // exprloc
            reader.skip(reader.unsigned_leb());
            return true;
        case 0x16:  // indirect
            return read_value(reader, reader.unsigned_leb(), unit, value);
        default:
            return false;
    }
}

// Finds abbreviation `code` in the table at `table`.
bool find_abbreviation(std::span<const std::uint8_t> abbrev, std::size_t table, std::uint64_t code,
                       Reader& found) {
    Reader reader(abbrev, table);
    while (reader.ok()) {
        const std::uint64_t candidate = reader.unsigned_leb();
        if (candidate == 0) {
            return false;
        }
        if (candidate == code) {
            found = reader;
            return true;
        }
        reader.unsigned_leb();  // tag
        reader.fixed(1);        // children
        for (std::uint64_t attribute = 1; attribute != 0 && reader.ok();) {
            attribute = reader.unsigned_leb();
            const std::uint64_t form = reader.unsigned_leb();
            attribute |= form;
        }
    }
    return false;
}

bool read_entry(Reader& info, std::span<const std::uint8_t> abbrev, std::size_t table,
                std::uint64_t code, const Unit& unit, Entry& entry) {
    Reader spec(abbrev, 0);
    if (!find_abbreviation(abbrev, table, code, spec)) {
        return false;
    }
    entry = Entry{};
    entry.tag = spec.unsigned_leb();
    entry.has_children = spec.fixed(1) != 0;
    for (;;) {
        const std::uint64_t attribute = spec.unsigned_leb();
        const std::uint64_t form = spec.unsigned_leb();
        if ((attribute == 0 && form == 0) || spec.failed()) {
            return !spec.failed() && !info.failed();
        }
        std::uint64_t value = 0;
        if (!read_value(info, form, unit, value)) {
            return false;
        }
        switch (attribute) {
            case kAtLowPc:
                entry.low_pc = value;
                entry.has_pc = true;
                break;
            case kAtHighPc:
                entry.high_pc = value;
                entry.high_pc_is_length = form != kFormAddr;
                break;
            case kAtRanges:
                entry.ranges = value;
                entry.has_ranges = true;
                break;
            case kAtDeclFile:
                entry.decl_file = value;
                break;
            case kAtCallFile:
                entry.call_file = value;
                break;
            case kAtCallLine:
                entry.call_line = value;
                break;
            default:
                break;
        }
    }
}

bool contains(const Entry& entry, const Unit& unit, std::span<const std::uint8_t> ranges,
              std::uint64_t address) {
    if (entry.has_ranges) {
        const std::uint64_t all_ones =
            unit.address_size == 8 ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFFU};
        Reader reader(ranges, 0);
        reader.skip(entry.ranges);
        std::uint64_t base = unit.base;
        while (reader.ok()) {
            const std::uint64_t begin = reader.fixed(unit.address_size);
            const std::uint64_t end = reader.fixed(unit.address_size);
            if (begin == 0 && end == 0) {
                break;
            }
            if (begin == all_ones) {
                base = end;
            } else if (address >= base + begin && address < base + end) {
                return true;
            }
        }
        return false;
    }
    if (!entry.has_pc) {
        return false;
    }
    const std::uint64_t end =
        entry.high_pc_is_length ? entry.low_pc + entry.high_pc : entry.high_pc;
    return address >= entry.low_pc && address < end;
}

}  // namespace

int inlined_call_line(const DebugSections& sections, std::uint64_t address) {
    std::size_t unit_offset = 0;
    while (unit_offset + 11 <= sections.info.size()) {
        Reader header(sections.info, unit_offset);
        const std::uint64_t length = header.fixed(4);
        if (length >= 0xFFFFFFF0U) {
            return 0;  // 64-bit DWARF, which GCC writes only when asked (-gdwarf64)
        }
        const std::size_t unit_end = unit_offset + 4 + static_cast<std::size_t>(length);
        const std::uint64_t version = header.fixed(2);
        const auto table = static_cast<std::size_t>(header.fixed(4));
        Unit unit{.address_size = static_cast<std::size_t>(header.fixed(1)), .base = 0};
        unit_offset = unit_end;
        if (version < 2 || version > 4 || unit_end > sections.info.size()) {
            continue;
        }

        Reader info(sections.info.first(unit_end), header.offset());
        // The depth of the entries below the routine that holds the address,
        // once it is found.
        int depth = 0;
        int routine_depth = -1;
        std::uint64_t routine_file = 0;
        Entry entry;
        while (info.ok()) {
            const std::uint64_t code = info.unsigned_leb();
            if (code == 0) {
                if (--depth <= routine_depth) {
                    return 0;  // the routine's code at the address is its own
                }
                continue;
            }
            if (!read_entry(info, sections.abbrev, table, code, unit, entry)) {
                break;  // a form this reader does not know: the next unit
            }
            if (entry.tag == kTagCompileUnit) {
                unit.base = entry.low_pc;
            } else if (routine_depth < 0 && entry.tag == kTagSubprogram &&
                       contains(entry, unit, sections.ranges, address)) {
                routine_depth = depth;
                routine_file = entry.decl_file;
            } else if (routine_depth >= 0 && entry.tag == kTagInlinedSubroutine &&
                       contains(entry, unit, sections.ranges, address)) {
                const bool own_file = routine_file == 0 || entry.call_file == routine_file;
                return own_file ? static_cast<int>(entry.call_line) : 0;
            }
            if (entry.has_children) {
                ++depth;
            }
        }
    }
    return 0;
}

}  // namespace console

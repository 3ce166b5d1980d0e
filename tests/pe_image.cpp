#include "pe_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace pe_image {

namespace {

// Little-endian field reads within a byte range, each checked against the range's end.
struct reader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t begin = 0;
    std::size_t end = 0;

    void need(std::size_t offset, std::size_t length) const
    {
        if (offset < begin || offset > end || length > end - offset)
            throw format_error("read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                               " runs outside " + std::to_string(begin) + ".." + std::to_string(end));
    }
    std::uint8_t u8(std::size_t offset) const
    {
        need(offset, 1);
        return bytes[offset];
    }
    std::uint16_t u16(std::size_t offset) const
    {
        need(offset, 2);
        return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    }
    std::uint32_t u32(std::size_t offset) const
    {
        need(offset, 4);
        return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    }
    std::int32_t s32(std::size_t offset) const { return static_cast<std::int32_t>(u32(offset)); }
    // UTF-16 characters up to a NUL or the range's end; returns the offset after the NUL (or the end).
    std::size_t wide_string(std::size_t offset, std::u16string& out) const
    {
        out.clear();
        while (offset + 2 <= end) {
            const char16_t c = static_cast<char16_t>(u16(offset));
            offset += 2;
            if (c == 0)
                return offset;
            out.push_back(c);
        }
        return end;
    }
};

std::string utf8(const std::u16string& text)
{
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::size_t align4(std::size_t offset, std::size_t base) { return base + ((offset - base + 3) & ~std::size_t{3}); }

// One block of a version resource: {length, value length, type, key, padding, value, padding, children}.
struct version_block {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint16_t value_length = 0;
    std::uint16_t type = 0;  // 1: the value is text
    std::u16string key;
    std::size_t value = 0;     // offset of the value
    std::size_t children = 0;  // offset of the first child
};

version_block read_version_block(const reader& in, std::size_t offset, std::size_t base)
{
    version_block b;
    b.begin = offset;
    const std::uint16_t length = in.u16(offset);
    if (length < 6)
        throw format_error("version block of length " + std::to_string(length) + " at " + std::to_string(offset));
    in.need(offset, length);
    b.end = offset + length;
    b.value_length = in.u16(offset + 2);
    b.type = in.u16(offset + 4);
    const reader block{in.bytes, offset, b.end};
    b.value = std::min(align4(block.wide_string(offset + 6, b.key), base), b.end);
    const std::size_t value_bytes = b.type == 1 ? std::size_t{b.value_length} * 2 : b.value_length;
    b.children = std::min(align4(std::min(b.value + value_bytes, b.end), base), b.end);
    return b;
}

template <typename F>
void for_each_child(const reader& in, const version_block& parent, std::size_t base, F visit)
{
    std::size_t offset = parent.children;
    while (offset + 6 <= parent.end) {
        if (in.u16(offset) == 0)
            break;  // padding at the end of the parent
        const version_block child = read_version_block(reader{in.bytes, parent.begin, parent.end}, offset, base);
        visit(child);
        offset = align4(child.end, base);
    }
}

}  // namespace

std::string version_text(std::uint32_t ms, std::uint32_t ls)
{
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
}

bitmap_info decode_bitmap(const resource& r)
{
    const reader in{r.data, 0, r.data.size()};
    bitmap_info b;
    b.header_size = in.u32(0);
    b.width = in.s32(4);
    b.height = in.s32(8);
    b.planes = in.u16(12);
    b.bit_count = in.u16(14);
    b.compression = in.u32(16);
    b.image_size = in.u32(20);
    b.colours_used = in.u32(32);
    b.palette_entries = b.colours_used != 0 ? b.colours_used : b.bit_count <= 8 ? 1u << b.bit_count : 0u;
    const std::uint64_t stride = (static_cast<std::uint64_t>(b.width < 0 ? -std::int64_t{b.width} : b.width) *
                                      b.bit_count + 31) / 32 * 4;
    const std::uint64_t rows = b.height < 0 ? -std::int64_t{b.height} : b.height;
    b.required_size = std::uint64_t{b.header_size} + std::uint64_t{b.palette_entries} * 4 + stride * rows;
    b.data_size = r.data.size();
    return b;
}

version_info decode_version(const resource& r)
{
    const reader in{r.data, 0, r.data.size()};
    const version_block root = read_version_block(in, 0, 0);
    if (root.key != u"VS_VERSION_INFO")
        throw format_error("version resource key is \"" + utf8(root.key) + "\"");
    version_info v;
    if (root.value_length >= 52) {
        const std::size_t f = root.value;
        v.signature = in.u32(f);
        v.file_version_ms = in.u32(f + 8);
        v.file_version_ls = in.u32(f + 12);
        v.product_version_ms = in.u32(f + 16);
        v.product_version_ls = in.u32(f + 20);
        v.file_flags = in.u32(f + 28);
        v.file_os = in.u32(f + 32);
        v.file_type = in.u32(f + 36);
    }
    for_each_child(in, root, 0, [&](const version_block& info) {
        if (info.key == u"StringFileInfo") {
            for_each_child(in, info, 0, [&](const version_block& table) {
                auto& strings = v.string_tables[utf8(table.key)];
                for_each_child(in, table, 0, [&](const version_block& entry) {
                    std::u16string value;
                    if (entry.value_length != 0)
                        reader{in.bytes, entry.begin, entry.end}.wide_string(entry.value, value);
                    strings[utf8(entry.key)] = utf8(value);
                });
            });
        } else if (info.key == u"VarFileInfo") {
            for_each_child(in, info, 0, [&](const version_block& var) {
                if (var.key != u"Translation")
                    return;
                for (std::size_t o = var.value; o + 4 <= var.value + var.value_length && o + 4 <= var.end; o += 4)
                    v.translations.push_back(in.u16(o) | std::uint32_t{in.u16(o + 2)} << 16);
            });
        }
    });
    return v;
}

std::string native_path(const std::string& path)
{
#ifdef _WIN32
    if (!path.empty() && path.front() == '/')
        return "Z:" + path;
#endif
    return path;
}

image::image(const std::string& path)
{
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    read_headers();
    read_exports();
    read_imports();
    read_relocations();
    read_resources();
}

data_directory image::directory(std::size_t index) const
{
    return index < optional_.directories.size() ? optional_.directories[index] : data_directory{};
}

const section* image::section_at(std::uint32_t rva) const
{
    for (const section& s : sections_)
        if (s.contains(rva))
            return &s;
    return nullptr;
}

std::vector<const resource*> image::resources_of_type(std::uint32_t type) const
{
    std::vector<const resource*> found;
    for (const resource& r : resources_)
        if (!r.named_type() && r.type == type)
            found.push_back(&r);
    return found;
}

std::size_t image::offset_of(std::uint32_t rva, std::size_t length) const
{
    for (const section& s : sections_) {
        if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
            const std::size_t inside = rva - s.virtual_address;
            if (length > s.raw_size - inside)
                break;
            const std::size_t offset = std::size_t{s.raw_offset} + inside;
            reader{file_, 0, file_.size()}.need(offset, length);
            return offset;
        }
    }
    if (rva < optional_.headers_size && std::size_t{rva} + length <= optional_.headers_size) {
        reader{file_, 0, file_.size()}.need(rva, length);
        return rva;
    }
    throw format_error("RVA " + std::to_string(rva) + " (" + std::to_string(length) +
                       " bytes) lies in no section's file data");
}

std::string image::string_at(std::uint32_t rva) const
{
    std::string text;
    for (std::size_t offset = offset_of(rva, 1);; ++offset) {
        const char c = static_cast<char>(reader{file_, 0, file_.size()}.u8(offset));
        if (c == '\0')
            return text;
        text.push_back(c);
    }
}

void image::read_headers()
{
    const reader in{file_, 0, file_.size()};
    if (in.u16(0) != 0x5A4D)
        throw format_error("no MZ signature");
    const std::size_t pe = in.u32(0x3C);
    if (in.u32(pe) != 0x00004550)
        throw format_error("no PE signature at " + std::to_string(pe));
    const std::size_t c = pe + 4;
    coff_.machine = in.u16(c);
    coff_.section_count = in.u16(c + 2);
    coff_.time_date_stamp = in.u32(c + 4);
    coff_.optional_header_size = in.u16(c + 16);
    coff_.characteristics = in.u16(c + 18);

    const std::size_t o = c + 20;
    const reader opt{file_, o, o + coff_.optional_header_size};
    optional_.magic = opt.u16(o);
    if (optional_.magic != OPTIONAL_MAGIC_PE32)
        throw format_error("optional header magic " + std::to_string(optional_.magic) + " is not PE32");
    optional_.entry_point = opt.u32(o + 16);
    optional_.image_base = opt.u32(o + 28);
    optional_.section_alignment = opt.u32(o + 32);
    optional_.file_alignment = opt.u32(o + 36);
    optional_.image_size = opt.u32(o + 56);
    optional_.headers_size = opt.u32(o + 60);
    optional_.subsystem = opt.u16(o + 68);
    optional_.dll_characteristics = opt.u16(o + 70);
    const std::uint32_t directory_count = opt.u32(o + 92);
    for (std::uint32_t i = 0; i < directory_count && i < 16; ++i)
        optional_.directories.push_back({opt.u32(o + 96 + 8 * i), opt.u32(o + 100 + 8 * i)});

    const std::size_t table = o + coff_.optional_header_size;
    for (std::size_t i = 0; i < coff_.section_count; ++i) {
        const std::size_t h = table + 40 * i;
        in.need(h, 40);
        section s;
        s.name.assign(reinterpret_cast<const char*>(&file_[h]), strnlen(reinterpret_cast<const char*>(&file_[h]), 8));
        s.virtual_size = in.u32(h + 8);
        s.virtual_address = in.u32(h + 12);
        s.raw_size = in.u32(h + 16);
        s.raw_offset = in.u32(h + 20);
        s.characteristics = in.u32(h + 36);
        if (s.raw_size != 0)
            in.need(s.raw_offset, s.raw_size);
        sections_.push_back(s);
    }
}

void image::read_exports()
{
    const data_directory d = directory(DIRECTORY_EXPORT);
    if (d.size == 0)
        return;
    const reader in{file_, 0, file_.size()};
    const std::size_t e = offset_of(d.rva, 40);
    exports_.dll_name = string_at(in.u32(e + 12));
    const std::uint32_t base = in.u32(e + 16);
    const std::uint32_t function_count = in.u32(e + 20);
    const std::uint32_t name_count = in.u32(e + 24);
    const std::size_t functions = function_count ? offset_of(in.u32(e + 28), 4 * std::size_t{function_count}) : 0;
    const std::size_t names = name_count ? offset_of(in.u32(e + 32), 4 * std::size_t{name_count}) : 0;
    const std::size_t ordinals = name_count ? offset_of(in.u32(e + 36), 2 * std::size_t{name_count}) : 0;

    std::vector<std::string> name_of(function_count);
    for (std::uint32_t i = 0; i < name_count; ++i) {
        const std::uint16_t index = in.u16(ordinals + 2 * i);
        if (index >= function_count)
            throw format_error("export name " + std::to_string(i) + " names function " + std::to_string(index) +
                               " of " + std::to_string(function_count));
        name_of[index] = string_at(in.u32(names + 4 * i));
    }
    for (std::uint32_t i = 0; i < function_count; ++i) {
        export_entry x;
        x.rva = in.u32(functions + 4 * i);
        if (x.rva == 0)
            continue;
        x.name = name_of[i];
        x.ordinal = base + i;
        x.forwarder = x.rva >= d.rva && x.rva - d.rva < d.size;
        x.target = section_at(x.rva);
        exports_.entries.push_back(x);
    }
}

void image::read_imports()
{
    const data_directory d = directory(DIRECTORY_IMPORT);
    if (d.size == 0)
        return;
    const reader in{file_, 0, file_.size()};
    for (std::uint32_t rva = d.rva;; rva += 20) {
        const std::size_t entry = offset_of(rva, 20);
        bool empty = true;
        for (std::size_t i = 0; i < 20; i += 4)
            empty = empty && in.u32(entry + i) == 0;
        if (empty)
            return;
        imported_dlls_.push_back(string_at(in.u32(entry + 12)));
    }
}

void image::read_relocations()
{
    const data_directory d = directory(DIRECTORY_BASERELOC);
    if (d.size == 0)
        return;
    const std::size_t begin = offset_of(d.rva, d.size);
    const reader in{file_, begin, begin + d.size};
    for (std::size_t block = begin; block + 8 <= begin + d.size;) {
        const std::uint32_t block_size = in.u32(block + 4);
        if (block_size < 8)
            throw format_error("relocation block of size " + std::to_string(block_size));
        in.need(block, block_size);
        for (std::size_t e = block + 8; e + 2 <= block + block_size; e += 2)
            if (in.u16(e) >> 12 != 0)  // type 0 pads a block to a 4-byte multiple
                ++relocation_count_;
        block += block_size;
    }
}

void image::read_resources()
{
    const data_directory d = directory(DIRECTORY_RESOURCE);
    if (d.size == 0)
        return;
    const std::size_t base = offset_of(d.rva, d.size);
    read_resource_directory(base, base, 0, resource{});
}

// Levels: 0 types, 1 names or ids, 2 languages, then the data entry.
void image::read_resource_directory(std::size_t base, std::size_t offset, int level, resource entry)
{
    if (level > 2)
        throw format_error("resource tree deeper than three levels");
    const data_directory d = directory(DIRECTORY_RESOURCE);
    const reader in{file_, base, base + d.size};
    const std::size_t count = std::size_t{in.u16(offset + 12)} + in.u16(offset + 14);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = offset + 16 + 8 * i;
        const std::uint32_t name = in.u32(e);
        const std::uint32_t target = in.u32(e + 4);
        std::uint32_t id = 0;
        std::u16string text;
        if (name & 0x80000000u) {
            const std::size_t s = base + (name & 0x7FFFFFFFu);
            const std::size_t length = in.u16(s);
            for (std::size_t k = 0; k < length; ++k)
                text.push_back(static_cast<char16_t>(in.u16(s + 2 + 2 * k)));
        } else {
            id = name;
        }
        resource r = entry;
        if (level == 0) {
            r.type = id;
            r.type_name = text;
        } else if (level == 1) {
            r.id = id;
            r.name = text;
        } else {
            r.language = static_cast<std::uint16_t>(id);
        }
        if (target & 0x80000000u) {
            read_resource_directory(base, base + (target & 0x7FFFFFFFu), level + 1, r);
        } else {
            if (level != 2)
                throw format_error("resource data entry at level " + std::to_string(level));
            const std::size_t leaf = base + target;
            r.data_rva = in.u32(leaf);
            const std::uint32_t size = in.u32(leaf + 4);
            const std::size_t data = offset_of(r.data_rva, size);
            r.data.assign(file_.begin() + static_cast<std::ptrdiff_t>(data),
                          file_.begin() + static_cast<std::ptrdiff_t>(data + size));
            resources_.push_back(std::move(r));
        }
    }
}

}  // namespace pe_image

/*
 * Loads a whole PE32 file into memory and turns its directories into plain lists. The image
 * constructor fills file_, then read_headers sets nt_ and sections_, which the later passes need
 * to turn an RVA into a file offset. Those passes go through offset_of, which maps an address to
 * file data, and at<T>, which copies a value out after a bounds check, so a bad field ends in
 * format_error and no image object. read_version works apart from the class and asks the system's
 * version services instead.
 */
#include "pe_image.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "gauge_host.h"

namespace pe_image {

namespace {

// With length -1 the input runs to its NUL and the byte count includes that NUL, so it is dropped
// at the end. With an explicit length no terminator is counted and nothing is removed. A
// conversion that yields no bytes gives an empty string.
std::string utf8(const wchar_t* text, int length = -1)
{
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    if (length < 0 && !out.empty())
        out.pop_back();  // the NUL
    return out;
}

std::wstring wide(const std::string& text)
{
    // Passing -1 makes the count include the terminating NUL, which pop_back removes again after
    // the conversion.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), length);
    out.pop_back();
    return out;
}

}  // namespace

bool section::contains(std::uint32_t rva) const
{
    // Takes the larger of the two sizes because either may exceed the other: raw data is padded to
    // the file alignment, while uninitialised data takes memory but no file bytes. An address
    // accepted here can therefore still have no file data, which offset_of checks separately.
    const std::uint32_t extent = std::max<std::uint32_t>(header.Misc.VirtualSize, header.SizeOfRawData);
    // Comparing the difference, after the lower bound is known to hold, avoids a 32-bit wrap in
    // VirtualAddress + extent.
    return rva >= header.VirtualAddress && rva - header.VirtualAddress < extent;
}

std::string version_text(std::uint32_t ms, std::uint32_t ls)
{
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
}

bitmap_info decode_bitmap(const resource& r)
{
    bitmap_info b;
    if (r.data.size() < sizeof b.header)
        throw format_error("bitmap resource of " + std::to_string(r.data.size()) + " bytes");
    std::memcpy(&b.header, r.data.data(), sizeof b.header);
    const BITMAPINFOHEADER& h = b.header;
    // A 4-bit bitmap with biClrUsed 0 gets 1 << 4 = 16 entries, or 64 bytes of RGBQUAD. Above 8
    // bits, a zero biClrUsed means no palette.
    b.palette_entries = h.biClrUsed != 0 ? h.biClrUsed : h.biBitCount <= 8 ? 1u << h.biBitCount : 0u;
    // Widens to 64 bits before negating, so even the lowest 32-bit value has a positive
    // counterpart. A negative biHeight marks a top-down bitmap and its size is the absolute value.
    const std::uint64_t width = h.biWidth < 0 ? -std::int64_t{h.biWidth} : h.biWidth;
    const std::uint64_t rows = h.biHeight < 0 ? -std::int64_t{h.biHeight} : h.biHeight;
    // Rounds the bits of a row up to whole 32-bit units: 10 pixels at 24 bits are 240 bits, (240 +
    // 31) / 32 = 8 units, so 32 bytes.
    const std::uint64_t stride = (width * h.biBitCount + 31) / 32 * 4;
    // The result is only reported beside data_size. A resource holding fewer bytes than required
    // does not throw here, so the caller has to compare the two.
    b.required_size = std::uint64_t{h.biSize} + std::uint64_t{b.palette_entries} * sizeof(RGBQUAD) + stride * rows;
    b.data_size = r.data.size();
    return b;
}

version_info read_version(const std::string& path)
{
    const std::wstring file = wide(gauge_host::host_file_path(path));
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        throw std::runtime_error(path + " has no version resource (error " + std::to_string(GetLastError()) + ")");
    // VerQueryValueW hands back pointers into this block, so it has to stay alive and unresized
    // until the values below are copied out.
    std::vector<std::uint8_t> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        throw std::runtime_error("cannot read the version resource of " + path);

    version_info v{};
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof v.fixed)
        throw std::runtime_error(path + ": the version resource has no fixed file info");
    std::memcpy(&v.fixed, value, sizeof v.fixed);

    // A missing translation list is no error: translations and string_tables then stay empty. The
    // length is in bytes, four per language and code page pair, and an incomplete pair at the end
    // is ignored.
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length))
        for (UINT i = 0; i + 4 <= length; i += 4) {
            WORD pair[2];
            std::memcpy(pair, static_cast<const std::uint8_t*>(value) + i, sizeof pair);
            // Language goes in the low half and code page in the high half: the words 0x0409 and
            // 0x04B0 become 0x04B00409.
            v.translations.push_back(pair[0] | std::uint32_t{pair[1]} << 16);
        }
    static const wchar_t* const KEYS[] = {L"CompanyName",  L"FileDescription", L"FileVersion",
                                          L"InternalName", L"LegalCopyright",  L"OriginalFilename",
                                          L"ProductName",  L"ProductVersion",  L"Comments"};
    for (const std::uint32_t translation : v.translations) {
        // Eight hex digits and the NUL. The language is printed first, so 0x04B00409 gives the
        // table name "040904B0".
        wchar_t table[9];
        swprintf(table, 9, L"%04X%04X", translation & 0xFFFF, translation >> 16);
        // Creates the table's entry before any key is looked up, so a translation without strings
        // still appears, with an empty map. Keys the table lacks are left out of it.
        auto& strings = v.string_tables[utf8(table)];
        for (const wchar_t* key : KEYS) {
            const std::wstring query = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
            if (VerQueryValueW(block.data(), query.c_str(), &value, &length) && value != nullptr)
                strings[utf8(key)] = utf8(static_cast<const wchar_t*>(value));
        }
    }
    return v;
}

// Copies a T out of the file bytes. The copy goes through memcpy because an offset need not be
// aligned for T, and T must be trivially copyable. The template is defined in this source file, so
// only code here can instantiate it.
template <typename T>
T image::at(std::size_t offset) const
{
    // Testing offset first keeps file_.size() - offset from wrapping below zero.
    if (offset > file_.size() || sizeof(T) > file_.size() - offset)
        throw format_error("read of " + std::to_string(sizeof(T)) + " bytes at " + std::to_string(offset) +
                           " runs past the end of the file (" + std::to_string(file_.size()) + " bytes)");
    T value;
    std::memcpy(&value, file_.data() + offset, sizeof value);
    return value;
}

image::image(const std::string& path)
{
    std::ifstream in(gauge_host::host_file_path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    // Headers must come first: the other passes read nt_ through directory() and sections_ through
    // offset_of. sections_ must also be complete before read_exports, which stores pointers to its
    // elements that a later push_back could invalidate.
    read_headers();
    read_exports();
    read_imports();
    read_relocations();
    read_resources();
}

IMAGE_DATA_DIRECTORY image::directory(std::size_t index) const
{
    // Two limits apply: the count the file declares, and the fixed array length, since the
    // declared count may be larger than the array.
    if (index >= nt_.OptionalHeader.NumberOfRvaAndSizes || index >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES)
        return {};
    return nt_.OptionalHeader.DataDirectory[index];
}

const section* image::section_at(std::uint32_t rva) const
{
    for (const section& s : sections_)
        if (s.contains(rva))
            return &s;
    return nullptr;
}

// The pointers refer to elements of resources_, so they are valid only while this image exists.
// Types given by name are skipped, since their numeric type is just the 0 left by the reader.
std::vector<const resource*> image::resources_of_type(std::uint32_t type) const
{
    std::vector<const resource*> found;
    for (const resource& r : resources_)
        if (!r.named_type() && r.type == type)
            found.push_back(&r);
    return found;
}

// Maps an RVA to a file offset and guarantees that length bytes from there lie in the file. With a
// section at RVA 0x1000 whose raw data starts at 0x400, RVA 0x1010 gives 0x410. Only bytes backed
// by raw data count, so an address in a section's zero-filled tail throws.
std::size_t image::offset_of(std::uint32_t rva, std::size_t length) const
{
    for (const section& s : sections_) {
        const IMAGE_SECTION_HEADER& h = s.header;
        if (rva >= h.VirtualAddress && rva - h.VirtualAddress < h.SizeOfRawData) {
            const std::size_t inside = rva - h.VirtualAddress;
            const std::size_t offset = std::size_t{h.PointerToRawData} + inside;
            // The run must fit in the raw data of the section where it starts; it may not continue
            // into the next one. Leaving the loop goes on to the header test and then the throw.
            if (length > h.SizeOfRawData - inside || offset + length > file_.size())
                break;
            return offset;
        }
    }
    // Headers are mapped at the image base unchanged, so below SizeOfHeaders the RVA is also the
    // file offset.
    if (rva < nt_.OptionalHeader.SizeOfHeaders && std::size_t{rva} + length <= nt_.OptionalHeader.SizeOfHeaders &&
        std::size_t{rva} + length <= file_.size())
        return rva;
    throw format_error("RVA " + std::to_string(rva) + " (" + std::to_string(length) +
                       " bytes) lies in no section's file data");
}

std::string image::string_at(std::uint32_t rva) const
{
    std::string text;
    // Only the first byte is resolved through the section table; the rest follow by file offset. A
    // string without a NUL ends in the format_error of at() at the end of the file.
    for (std::size_t offset = offset_of(rva, 1);; ++offset) {
        const char c = at<char>(offset);
        if (c == '\0')
            return text;
        text.push_back(c);
    }
}

void image::read_headers()
{
    const auto dos = at<IMAGE_DOS_HEADER>(0);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE)
        throw format_error("no MZ signature");
    // The field is signed; the cast turns a negative value into a huge offset, which at() then
    // rejects as past the end.
    const std::size_t pe = static_cast<std::uint32_t>(dos.e_lfanew);
    if (at<DWORD>(pe) != IMAGE_NT_SIGNATURE)
        throw format_error("no PE signature at " + std::to_string(pe));
    const auto file_header = at<IMAGE_FILE_HEADER>(pe + offsetof(IMAGE_NT_HEADERS32, FileHeader));
    const std::size_t optional = pe + offsetof(IMAGE_NT_HEADERS32, OptionalHeader);
    // The fixed fields before the data directories must be present in full, because nt_ is read
    // without further checks on them. The directories themselves may be cut short.
    if (file_header.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory))
        throw format_error("optional header of " + std::to_string(file_header.SizeOfOptionalHeader) + " bytes");
    nt_.FileHeader = file_header;
    // The optional header as long as the file says it is, directories beyond it left zero.
    const std::size_t declared = std::min<std::size_t>(file_header.SizeOfOptionalHeader, sizeof nt_.OptionalHeader);
    if (optional + declared > file_.size())
        throw format_error("the optional header runs past the end of the file");
    std::memcpy(&nt_.OptionalHeader, file_.data() + optional, declared);
    if (nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        throw format_error("optional header magic " + std::to_string(nt_.OptionalHeader.Magic) + " is not PE32");

    // The section table follows the optional header at its declared size, not at the size of the
    // structure, so the uncapped value is used here.
    const std::size_t table = optional + file_header.SizeOfOptionalHeader;
    for (std::size_t i = 0; i < file_header.NumberOfSections; ++i) {
        section s{.name = "", .header = at<IMAGE_SECTION_HEADER>(table + sizeof(IMAGE_SECTION_HEADER) * i)};
        // An eight-character name fills the field and has no NUL, hence the bounded length.
        s.name.assign(reinterpret_cast<const char*>(s.header.Name), strnlen(reinterpret_cast<const char*>(s.header.Name),
                                                                           IMAGE_SIZEOF_SHORT_NAME));
        // A section without raw data is exempt, as its file pointer refers to nothing.
        if (s.header.SizeOfRawData != 0 &&
            std::size_t{s.header.PointerToRawData} + s.header.SizeOfRawData > file_.size())
            throw format_error("section " + s.name + " runs past the end of the file");
        sections_.push_back(s);
    }
}

void image::read_exports()
{
    const IMAGE_DATA_DIRECTORY d = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (d.Size == 0)
        return;
    const auto e = at<IMAGE_EXPORT_DIRECTORY>(offset_of(d.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY)));
    exports_.dll_name = string_at(e.Name);
    // The three arrays are located only when their count is nonzero, so an empty table's address
    // is never resolved. The 0 used otherwise is not read, because the loops below then make no
    // pass.
    const std::size_t functions = e.NumberOfFunctions ? offset_of(e.AddressOfFunctions, 4 * std::size_t{e.NumberOfFunctions}) : 0;
    const std::size_t names = e.NumberOfNames ? offset_of(e.AddressOfNames, 4 * std::size_t{e.NumberOfNames}) : 0;
    const std::size_t ordinals = e.NumberOfNames ? offset_of(e.AddressOfNameOrdinals, 2 * std::size_t{e.NumberOfNames}) : 0;

    std::vector<std::string> name_of(e.NumberOfFunctions);
    for (DWORD i = 0; i < e.NumberOfNames; ++i) {
        // The name table and this table run in parallel: entry i gives the function slot of name
        // i, without the ordinal base. If two names share a slot, the later one replaces the
        // earlier.
        const WORD index = at<WORD>(ordinals + 2 * i);
        if (index >= e.NumberOfFunctions)
            throw format_error("export name " + std::to_string(i) + " names function " + std::to_string(index) +
                               " of " + std::to_string(e.NumberOfFunctions));
        name_of[index] = string_at(at<DWORD>(names + 4 * i));
    }
    for (DWORD i = 0; i < e.NumberOfFunctions; ++i) {
        export_entry x;
        x.rva = at<DWORD>(functions + 4 * i);
        // An empty slot is skipped but still counts in i, so later ordinals keep their value: with
        // Base 1, slot 2 is ordinal 3 even when slot 1 is empty.
        if (x.rva == 0)
            continue;
        x.name = name_of[i];
        x.ordinal = e.Base + i;
        x.forwarder = x.rva >= d.VirtualAddress && x.rva - d.VirtualAddress < d.Size;
        x.target = section_at(x.rva);
        exports_.entries.push_back(x);
    }
}

void image::read_imports()
{
    const IMAGE_DATA_DIRECTORY d = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (d.Size == 0)
        return;
    constexpr IMAGE_IMPORT_DESCRIPTOR END{};
    // The list ends at an all-zero descriptor, not at d.Size. Without one, the walk goes on until
    // a descriptor or name fails to resolve and throws.
    for (std::uint32_t rva = d.VirtualAddress;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto entry = at<IMAGE_IMPORT_DESCRIPTOR>(offset_of(rva, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (std::memcmp(&entry, &END, sizeof END) == 0)
            return;
        imported_dlls_.push_back(string_at(entry.Name));
    }
}

void image::read_relocations()
{
    const IMAGE_DATA_DIRECTORY d = directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (d.Size == 0)
        return;
    // Resolves the whole directory at once, so the blocks below can be walked by plain file
    // offsets.
    const std::size_t begin = offset_of(d.VirtualAddress, d.Size);
    for (std::size_t block = begin; block + sizeof(IMAGE_BASE_RELOCATION) <= begin + d.Size;) {
        const auto header = at<IMAGE_BASE_RELOCATION>(block);
        // The lower limit also guarantees progress: a block size of 0 would otherwise keep the
        // loop on the same block forever.
        if (header.SizeOfBlock < sizeof header || block + header.SizeOfBlock > begin + d.Size)
            throw format_error("relocation block of size " + std::to_string(header.SizeOfBlock));
        // Each entry is 16 bits with its type in the top four. A block of 12 bytes has an 8-byte
        // header and two entries; if the second is padding, the count grows by one.
        for (std::size_t e = block + sizeof header; e + 2 <= block + header.SizeOfBlock; e += 2)
            if (at<WORD>(e) >> 12 != IMAGE_REL_BASED_ABSOLUTE)  // IMAGE_REL_BASED_ABSOLUTE pads a block
                ++relocation_count_;
        block += header.SizeOfBlock;
    }
}

void image::read_resources()
{
    const IMAGE_DATA_DIRECTORY d = directory(IMAGE_DIRECTORY_ENTRY_RESOURCE);
    if (d.Size == 0)
        return;
    const std::size_t base = offset_of(d.VirtualAddress, d.Size);
    read_resource_directory(base, d.Size, base, 0, resource{});
}

// Levels: 0 types, 1 names or ids, 2 languages, then the data entry. Offsets inside the tree are from its base.
void image::read_resource_directory(std::size_t base, std::size_t size, std::size_t offset, int level, resource entry)
{
    // Bounds the recursion, so a subdirectory offset that points back up the tree ends in an
    // exception instead of endless descent.
    if (level > 2)
        throw format_error("resource tree deeper than three levels");
    // Takes a file offset and returns it unchanged if the whole run lies in the resource
    // directory. This is stricter than at(), which checks only the end of the file.
    auto inside = [&](std::size_t at_offset, std::size_t length) {
        if (at_offset < base || at_offset + length > base + size)
            throw format_error("resource entry at " + std::to_string(at_offset) + " outside the resource directory");
        return at_offset;
    };
    const auto directory = at<IMAGE_RESOURCE_DIRECTORY>(inside(offset, sizeof(IMAGE_RESOURCE_DIRECTORY)));
    const std::size_t count = std::size_t{directory.NumberOfNamedEntries} + directory.NumberOfIdEntries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = offset + sizeof(IMAGE_RESOURCE_DIRECTORY) + sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) * i;
        const auto item = at<IMAGE_RESOURCE_DIRECTORY_ENTRY>(inside(e, sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY)));
        std::uint32_t id = 0;
        std::u16string text;
        if (item.NameIsString) {
            const std::size_t s = base + item.NameOffset;
            // A name is stored as a 16-bit length followed by that many UTF-16 units, with no NUL,
            // so the text starts two bytes in.
            const std::size_t length = at<WORD>(inside(s, 2));
            for (std::size_t k = 0; k < length; ++k)
                text.push_back(static_cast<char16_t>(at<WORD>(inside(s + 2 + 2 * k, 2))));
        } else {
            id = item.Id;
        }
        // Each item starts from a fresh copy of what the levels above filled in, so siblings do
        // not see each other's ids or names.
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
        if (item.DataIsDirectory) {
            read_resource_directory(base, size, base + item.OffsetToDirectory, level + 1, r);
        } else {
            if (level != 2)
                throw format_error("resource data entry at level " + std::to_string(level));
            const auto leaf = at<IMAGE_RESOURCE_DATA_ENTRY>(inside(base + item.OffsetToData, sizeof(IMAGE_RESOURCE_DATA_ENTRY)));
            r.data_rva = leaf.OffsetToData;
            // Unlike the other offsets in the tree, this one is an RVA, so it goes through
            // offset_of and the data may lie outside the resource directory.
            const std::size_t data = offset_of(leaf.OffsetToData, leaf.Size);
            r.data.assign(file_.begin() + static_cast<std::ptrdiff_t>(data),
                          file_.begin() + static_cast<std::ptrdiff_t>(data + leaf.Size));
            resources_.push_back(std::move(r));
        }
    }
}

}  // namespace pe_image

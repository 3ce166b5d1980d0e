// A reader of 32-bit PE files (DLLs as our toolchain links them), on the structures of winnt.h: headers,
// sections, exports, imports, base relocations and the resource tree, with bitmaps decoded, and the version
// resource read through the system's version services (GetFileVersionInfo, VerQueryValue). It reads the file
// itself, never through the host's loader (gauge_host::module), so that the checks of a module do not depend on
// how the loader under test sees it. Every read is checked against the file's size.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe_image {

// The file is not a well-formed PE32 image (truncated, or a field that points outside the file).
struct format_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Resource type ids (RT_BITMAP and RT_VERSION are pointer-typed in windows.h).
constexpr std::uint32_t BITMAP_RESOURCE = 2;
constexpr std::uint32_t VERSION_RESOURCE = 16;

struct section {
    std::string name;
    IMAGE_SECTION_HEADER header;

    bool executable() const { return (header.Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0; }
    bool writable() const { return (header.Characteristics & IMAGE_SCN_MEM_WRITE) != 0; }
    bool contains(std::uint32_t rva) const;
};

struct export_entry {
    std::string name;            // empty for an entry exported by ordinal only
    std::uint32_t ordinal = 0;   // biased by the directory's ordinal base
    std::uint32_t rva = 0;
    bool forwarder = false;      // the RVA points into the export directory: a forwarder string
    const section* target = nullptr;  // the section the RVA lies in, nullptr when none
};

struct exports {
    std::string dll_name;
    std::vector<export_entry> entries;  // every non-empty address-table slot
};

struct resource {
    std::uint32_t type = 0;           // integer id of the type, 0 when named
    std::u16string type_name;         // the type's name when it is named
    std::uint32_t id = 0;             // integer id, 0 when named
    std::u16string name;              // the resource's name when it is named
    std::uint16_t language = 0;
    std::uint32_t data_rva = 0;
    std::vector<std::uint8_t> data;

    bool named_type() const { return !type_name.empty(); }
    bool named() const { return !name.empty(); }
};

// The BITMAPINFOHEADER at the start of an RT_BITMAP resource, with what its pixels need.
struct bitmap_info {
    BITMAPINFOHEADER header;
    std::uint32_t palette_entries = 0;   // biClrUsed, or 2^biBitCount when that is 0 and biBitCount <= 8
    std::uint64_t required_size = 0;     // header + palette + every row of pixels, rows padded to 4 bytes
    std::uint64_t data_size = 0;         // bytes the resource holds
};

// Throws format_error when the resource is shorter than its header.
bitmap_info decode_bitmap(const resource& r);

// The version resource as the system's version services read it: the fixed file info and the strings of every
// string table the translation list names.
struct version_info {
    VS_FIXEDFILEINFO fixed;
    std::map<std::string, std::map<std::string, std::string>> string_tables;  // "040904B0" -> key -> value (UTF-8)
    std::vector<std::uint32_t> translations;  // VarFileInfo\Translation: language | code page << 16
};

// Throws std::runtime_error when the file has no readable version resource.
version_info read_version(const std::string& path);

// "1.0.0.0" from a pair of version words.
std::string version_text(std::uint32_t ms, std::uint32_t ls);

class image {
public:
    // Reads and parses the file (a Unix path is opened on drive Z:); throws format_error on a malformed image and
    // std::runtime_error when the file cannot be read.
    explicit image(const std::string& path);

    const IMAGE_FILE_HEADER& file_header() const { return nt_.FileHeader; }
    const IMAGE_OPTIONAL_HEADER32& optional_header() const { return nt_.OptionalHeader; }
    IMAGE_DATA_DIRECTORY directory(std::size_t index) const;  // zero beyond the directories the header declares
    const std::vector<section>& sections() const { return sections_; }
    const section* section_at(std::uint32_t rva) const;

    const struct exports& exports() const { return exports_; }
    const std::vector<std::string>& imported_dlls() const { return imported_dlls_; }
    // Number of relocations of the base relocation directory, padding entries not counted.
    std::size_t relocation_count() const { return relocation_count_; }
    const std::vector<resource>& resources() const { return resources_; }
    std::vector<const resource*> resources_of_type(std::uint32_t type) const;

private:
    std::vector<std::uint8_t> file_;
    IMAGE_NT_HEADERS32 nt_{};
    std::vector<section> sections_;
    struct exports exports_;
    std::vector<std::string> imported_dlls_;
    std::size_t relocation_count_ = 0;
    std::vector<resource> resources_;

    template <typename T>
    T at(std::size_t offset) const;
    std::size_t offset_of(std::uint32_t rva, std::size_t length) const;
    std::string string_at(std::uint32_t rva) const;
    void read_headers();
    void read_exports();
    void read_imports();
    void read_relocations();
    void read_resources();
    void read_resource_directory(std::size_t base, std::size_t size, std::size_t offset, int level, resource entry);
};

}  // namespace pe_image

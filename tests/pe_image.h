// A reader of 32-bit PE files (DLLs as our toolchain links them): headers, sections, exports, imports, base
// relocations and the resource tree, with the bitmap and version resources decoded. It reads the file itself, so
// the checks of a module do not depend on how the loader under test sees it.
#pragma once

#include <algorithm>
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

constexpr std::uint16_t MACHINE_I386 = 0x014C;
constexpr std::uint16_t OPTIONAL_MAGIC_PE32 = 0x010B;

constexpr std::uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr std::uint16_t FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr std::uint16_t FILE_DLL = 0x2000;

constexpr std::uint16_t DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
constexpr std::uint16_t DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

constexpr std::uint32_t SCN_CNT_CODE = 0x00000020;
constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr std::uint32_t SCN_MEM_READ = 0x40000000;
constexpr std::uint32_t SCN_MEM_WRITE = 0x80000000;

enum directory_index : std::size_t {
    DIRECTORY_EXPORT = 0,
    DIRECTORY_IMPORT = 1,
    DIRECTORY_RESOURCE = 2,
    DIRECTORY_BASERELOC = 5,
    DIRECTORY_BOUND_IMPORT = 11,
    DIRECTORY_DELAY_IMPORT = 13,
};

constexpr std::uint32_t RT_BITMAP = 2;
constexpr std::uint32_t RT_VERSION = 16;

constexpr std::uint32_t BI_RGB = 0;

struct coff_header {
    std::uint16_t machine = 0;
    std::uint16_t section_count = 0;
    std::uint32_t time_date_stamp = 0;
    std::uint16_t optional_header_size = 0;
    std::uint16_t characteristics = 0;
};

struct data_directory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

struct optional_header {
    std::uint16_t magic = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t image_base = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t image_size = 0;
    std::uint32_t headers_size = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t dll_characteristics = 0;
    std::vector<data_directory> directories;  // as many as the header declares
};

struct section {
    std::string name;
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_offset = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t characteristics = 0;

    bool executable() const { return (characteristics & (SCN_MEM_EXECUTE | SCN_CNT_CODE)) != 0; }
    bool writable() const { return (characteristics & SCN_MEM_WRITE) != 0; }
    bool contains(std::uint32_t rva) const
    {
        return rva >= virtual_address && rva - virtual_address < std::max(virtual_size, raw_size);
    }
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

// The BITMAPINFOHEADER at the start of an RT_BITMAP resource, with what follows it.
struct bitmap_info {
    std::uint32_t header_size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;  // positive: rows stored bottom to top
    std::uint16_t planes = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t compression = 0;
    std::uint32_t image_size = 0;
    std::uint32_t colours_used = 0;
    std::uint32_t palette_entries = 0;   // colours_used, or 2^bit_count when that is 0 and bit_count <= 8
    std::uint64_t required_size = 0;     // header + palette + every row of pixels, rows padded to 4 bytes
    std::uint64_t data_size = 0;         // bytes the resource holds
};

bitmap_info decode_bitmap(const resource& r);

// VS_VERSIONINFO: the fixed file info and the strings of every string table.
struct version_info {
    std::uint32_t signature = 0;  // 0xFEEF04BD
    std::uint32_t file_version_ms = 0;
    std::uint32_t file_version_ls = 0;
    std::uint32_t product_version_ms = 0;
    std::uint32_t product_version_ls = 0;
    std::uint32_t file_flags = 0;
    std::uint32_t file_os = 0;
    std::uint32_t file_type = 0;
    std::map<std::string, std::map<std::string, std::string>> string_tables;  // "040904B0" -> key -> value (UTF-8)
    std::vector<std::uint32_t> translations;  // VarFileInfo\Translation: language | code page << 16
};

version_info decode_version(const resource& r);

// The path as this program opens it: under Wine a Unix path is found on drive Z:, which maps the whole file system.
std::string native_path(const std::string& path);

// "1.0.0.0" from a pair of version words.
std::string version_text(std::uint32_t ms, std::uint32_t ls);

class image {
public:
    // Reads and parses the file; throws format_error on a malformed image and std::runtime_error when the file
    // cannot be read.
    explicit image(const std::string& path);

    const coff_header& coff() const { return coff_; }
    const optional_header& optional() const { return optional_; }
    const std::vector<section>& sections() const { return sections_; }
    data_directory directory(std::size_t index) const;

    const section* section_at(std::uint32_t rva) const;

    const struct exports& exports() const { return exports_; }
    const std::vector<std::string>& imported_dlls() const { return imported_dlls_; }
    // Number of relocations of the base relocation directory, padding entries not counted.
    std::size_t relocation_count() const { return relocation_count_; }
    const std::vector<resource>& resources() const { return resources_; }

    std::vector<const resource*> resources_of_type(std::uint32_t type) const;

private:
    std::vector<std::uint8_t> file_;
    coff_header coff_;
    optional_header optional_;
    std::vector<section> sections_;
    struct exports exports_;
    std::vector<std::string> imported_dlls_;
    std::size_t relocation_count_ = 0;
    std::vector<resource> resources_;

    std::size_t offset_of(std::uint32_t rva, std::size_t length) const;
    std::string string_at(std::uint32_t rva) const;
    void read_headers();
    void read_exports();
    void read_imports();
    void read_relocations();
    void read_resources();
    void read_resource_directory(std::size_t base, std::size_t offset, int level, resource entry);
};

}  // namespace pe_image

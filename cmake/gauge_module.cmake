# add_gauge_module(NAME SOURCES file... RC file.rc ART_DIR dir BITMAPS id:WIDTHxHEIGHT:DEPTH...
#                  [FRAME_SOURCES file...] [COMPILE_OPTIONS option...] [DEFINITIONS name...] [OUTPUT_DIR dir])
# Builds NAME.gau from its sources, the shared frame, its .rc and its art, and copies it to dist/ (or OUTPUT_DIR)
# with NAME.lines.txt beside it, the map from module offsets to source lines that the host names a fault's line
# by, and the folder's variables.txt as NAME.variables.txt, when it has one. Each bitmap is ART_DIR/id.svg, drawn
# at exactly the listed size: art is never scaled, and a drawing of another size fails the build.

set(GAUGE_FRAME_DIR ${CMAKE_SOURCE_DIR}/gauge_frame)
add_custom_target(gauge_modules)

# Every option answers a fault seen on this toolchain:
#   -msse2 -mfpmath=sse  x87 keeps excess precision, so a value narrowed to single may not really be narrowed;
#   -mstackrealign       the host guarantees only a 4-byte aligned stack;
#   -static              otherwise even a tiny DLL imports libgcc's DLL;
#   -s, no timestamp     two clean builds come out byte-identical;
#   -g                   the line map's source lines: the shipped module is stripped of them, and GCC makes the
#                        same code with and without it.
set(GAUGE_MODULE_COMPILE_OPTIONS -O2 -g -msse2 -mfpmath=sse -mstackrealign -fno-exceptions -fno-rtti
    -Wall -Wextra -Werror)
set(GAUGE_MODULE_UNSTRIPPED_LINK_OPTIONS -static -Wl,--no-insert-timestamp)
set(GAUGE_MODULE_LINK_OPTIONS ${GAUGE_MODULE_UNSTRIPPED_LINK_OPTIONS} -s)

function(gauge_art target name art_dir out_dir)
    set(outputs)
    # A drawing added or taken away makes the build configure again, so that a missing one is named below rather
    # than by make's "no rule to make target".
    file(GLOB drawings CONFIGURE_DEPENDS ${art_dir}/*.svg)
    foreach(bitmap IN LISTS ARGN)
        string(REPLACE ":" ";" fields ${bitmap})
        list(GET fields 0 id)
        list(GET fields 1 size)
        list(GET fields 2 depth)
        string(REPLACE "x" ";" size ${size})
        list(GET size 0 width)
        list(GET size 1 height)
        set(svg ${art_dir}/${id}.svg)
        set(bmp ${out_dir}/${id}.bmp)
        if(NOT EXISTS ${svg})
            message(FATAL_ERROR "${name}: bitmap ${id} (${width}x${height}, ${depth}-bit) is drawn from ${svg}, which "
                                "is missing: draw it, or take ${id} off the BITMAPS of add_gauge_module(${name})")
        endif()
        add_custom_command(OUTPUT ${bmp}
            COMMAND ${CMAKE_SOURCE_DIR}/tools/svg_to_bmp ${svg} ${width} ${height} ${depth} ${bmp}
            DEPENDS ${svg} ${CMAKE_SOURCE_DIR}/tools/svg_to_bmp ${CMAKE_SOURCE_DIR}/tools/png_to_bmp.py
            VERBATIM)
        list(APPEND outputs ${bmp})
    endforeach()
    set(${target} ${outputs} PARENT_SCOPE)
endfunction()

function(add_gauge_module name)
    cmake_parse_arguments(ARG "" "RC;ART_DIR;OUTPUT_DIR" "SOURCES;BITMAPS;FRAME_SOURCES;COMPILE_OPTIONS;DEFINITIONS"
        ${ARGN})
    # NAME is what one builds (the module in dist/ with what lies beside it); NAME_module is the library itself.
    set(library ${name}_module)
    if(NOT ARG_OUTPUT_DIR)
        set(ARG_OUTPUT_DIR ${GAUGE_DIST_DIR})
        # Only the instruments go to a panel's gauges folder, not the test fixtures.
        install(FILES $<TARGET_FILE:${library}> DESTINATION .)
    endif()
    # Modules of one folder share its art (the test fixtures build one source several ways).
    set(art_out ${CMAKE_CURRENT_BINARY_DIR}/art)
    get_directory_property(art_target GAUGE_ART_TARGET)
    if(NOT art_target)
        gauge_art(bitmaps ${name} ${ARG_ART_DIR} ${art_out} ${ARG_BITMAPS})
        set(art_target ${name}_art)
        add_custom_target(${art_target} DEPENDS ${bitmaps})
        set_directory_properties(PROPERTIES GAUGE_ART_TARGET ${art_target} GAUGE_ART_OUTPUTS "${bitmaps}")
    endif()
    get_directory_property(bitmaps GAUGE_ART_OUTPUTS)

    add_library(${library} SHARED
        ${ARG_SOURCES}
        ${GAUGE_FRAME_DIR}/frame.cpp
        ${GAUGE_FRAME_DIR}/panels.cpp
        ${ARG_FRAME_SOURCES}
        ${ARG_RC}
        ${GAUGE_FRAME_DIR}/gauge.def)
    set_target_properties(${library} PROPERTIES PREFIX "" SUFFIX ".gau" OUTPUT_NAME ${name})
    add_dependencies(${library} ${art_target})
    target_include_directories(${library} PRIVATE ${GAUGE_FRAME_DIR} ${art_out})
    target_compile_options(${library} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${GAUGE_MODULE_COMPILE_OPTIONS}>
        ${ARG_COMPILE_OPTIONS})
    target_compile_definitions(${library} PRIVATE ${ARG_DEFINITIONS})
    target_link_options(${library} PRIVATE ${GAUGE_MODULE_LINK_OPTIONS})
    if(ARG_RC)
        set_source_files_properties(${ARG_RC} PROPERTIES OBJECT_DEPENDS "${bitmaps};${GAUGE_FRAME_DIR}/version.rc")
    endif()
    # The same objects linked again without -s, under the same file name (the linker picks the image base from it):
    # its symbols and line tables become the line map, whose offsets hold for the shipped module because stripping
    # leaves every section where it was (line_map.py checks).
    add_library(${name}_unstripped SHARED $<TARGET_OBJECTS:${library}> ${GAUGE_FRAME_DIR}/gauge.def)
    set_target_properties(${name}_unstripped PROPERTIES PREFIX "" SUFFIX ".gau" OUTPUT_NAME ${name}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/unstripped
        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/unstripped)
    target_link_options(${name}_unstripped PRIVATE ${GAUGE_MODULE_UNSTRIPPED_LINK_OPTIONS})

    # Copied by a rule of its own rather than after the link, so that a deleted copy comes back on the next build;
    # after its line map, so that whoever takes a new module (the workbench's reload) finds its map beside it.
    set(shipped ${ARG_OUTPUT_DIR}/${name}.gau)
    set(lines ${ARG_OUTPUT_DIR}/${name}.lines.txt)
    set(outputs ${shipped} ${lines})
    add_custom_command(OUTPUT ${lines}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
        COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/line_map.py $<TARGET_FILE:${name}_unstripped>
                $<TARGET_FILE:${library}> ${GAUGE_REGISTRY_DIR} ${lines}
        DEPENDS ${library} ${name}_unstripped ${CMAKE_SOURCE_DIR}/tools/line_map.py
        VERBATIM)
    add_custom_command(OUTPUT ${shipped}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${library}> ${shipped}
        DEPENDS ${library} ${lines}
        VERBATIM)
    set(declarations ${CMAKE_CURRENT_SOURCE_DIR}/variables.txt)
    if(EXISTS ${declarations})
        set(declared ${ARG_OUTPUT_DIR}/${name}.variables.txt)
        add_custom_command(OUTPUT ${declared}
            COMMAND ${CMAKE_COMMAND} -E copy ${declarations} ${declared}
            DEPENDS ${declarations}
            VERBATIM)
        list(APPEND outputs ${declared})
    endif()
    add_custom_target(${name} ALL DEPENDS ${outputs})
    add_dependencies(gauge_modules ${name})
    set_property(GLOBAL APPEND PROPERTY GAUGE_BUILT_MODULES ${name})
endfunction()

# Reads the instrument registry, instruments.txt at the root (or the file GAUGE_REGISTRY names, whose folders lie
# beside it): one line per instrument, columns
#   name folder width height title...
# and sets GAUGE_INSTRUMENTS (the names), GAUGE_REGISTRY_DIR and, for each NAME, GAUGE_INSTRUMENT_NAME_FOLDER,
# _DIR (the folder's full path), _WIDTH, _HEIGHT and _TITLE. A malformed line stops the configuration.

set(GAUGE_REGISTRY ${CMAKE_SOURCE_DIR}/instruments.txt CACHE FILEPATH "The instrument registry")
get_filename_component(GAUGE_REGISTRY_DIR ${GAUGE_REGISTRY} DIRECTORY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${GAUGE_REGISTRY})

set(GAUGE_INSTRUMENTS)
file(STRINGS ${GAUGE_REGISTRY} gauge_registry_lines)
foreach(line IN LISTS gauge_registry_lines)
    if(line MATCHES "^[ \t]*(#|$)")
        continue()
    endif()
    string(REGEX MATCHALL "[^ \t]+" fields "${line}")
    list(LENGTH fields count)
    if(count LESS 5)
        message(FATAL_ERROR "${GAUGE_REGISTRY}: '${line}' needs name, folder, width, height and title")
    endif()
    list(GET fields 0 name)
    list(GET fields 1 folder)
    list(GET fields 2 width)
    list(GET fields 3 height)
    list(SUBLIST fields 4 -1 title)
    list(JOIN title " " title)
    if(NOT name MATCHES "^[a-z][a-z0-9_]*$" OR NOT folder MATCHES "^[A-Za-z0-9_][A-Za-z0-9_.-]*$"
       OR NOT width MATCHES "^[0-9]+$" OR NOT height MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${GAUGE_REGISTRY}: '${line}': a lower-case name, a folder beside the registry and a "
                            "width and height in pixels")
    endif()
    if(name IN_LIST GAUGE_INSTRUMENTS)
        message(FATAL_ERROR "${GAUGE_REGISTRY}: ${name} is listed twice")
    endif()
    set(dir ${GAUGE_REGISTRY_DIR}/${folder})
    foreach(file IN ITEMS CMakeLists.txt variables.txt previews.scenario)
        if(NOT EXISTS ${dir}/${file})
            message(FATAL_ERROR "${GAUGE_REGISTRY}: ${name}: no ${folder}/${file}")
        endif()
    endforeach()
    list(APPEND GAUGE_INSTRUMENTS ${name})
    set(GAUGE_INSTRUMENT_${name}_FOLDER ${folder})
    set(GAUGE_INSTRUMENT_${name}_DIR ${dir})
    set(GAUGE_INSTRUMENT_${name}_WIDTH ${width})
    set(GAUGE_INSTRUMENT_${name}_HEIGHT ${height})
    set(GAUGE_INSTRUMENT_${name}_TITLE "${title}")
endforeach()
if(NOT GAUGE_INSTRUMENTS)
    message(FATAL_ERROR "${GAUGE_REGISTRY} lists no instrument")
endif()
# The names comma separated, for a compile definition.
list(JOIN GAUGE_INSTRUMENTS "," GAUGE_INSTRUMENT_LIST)
